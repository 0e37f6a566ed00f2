/*
 * Resolves grants into a table keyed by command and decides from it whether a call may run.
 * resolve_grants looks up each granted permission, either in the application's manifest or in
 * facility_manifests, and adds entries for its commands. AclTable::check then filters the entries
 * of one key by window and page context, using glob_match and url_pattern_match for the
 * comparisons. A decision holds pointers into the table, so the table must stay alive and
 * unchanged while the decision is in use.
 */
#include "framework/acl.hpp"

#include <algorithm>
#include <charconv>

namespace vfw {

bool glob_match(std::string_view p, std::string_view t) {
  // star is the position of the last '*' seen and mark is where the text after its run begins. For
  // "a*bc" against "abbc" the first try takes the 'b' at 1 and fails at 2; the star then takes one
  // character, the match restarts at 2 and succeeds.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    // Tested before the literal comparison, so a '*' in the pattern is a wildcard even where the
    // text holds a '*' too.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // Only the last star is retried: whatever an earlier star could take over, the later one can
      // take as well.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up; a pattern with anything but stars left has not matched.
  return pi == p.size();
}

namespace {

// A host name as DNS knows it, in ASCII: non-empty labels of letters, digits and '-'. Anything
// else (non-ASCII text, '%', '!', empty labels) could be read differently by whatever handles
// the address next, so a wildcard never admits it.
bool plain_dns_name(std::string_view host) {
  // These are the DNS limits: 253 characters for a name and 63 for a label.
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // Upper-case letters are refused too, so the host has to arrive in lower case.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  // A label still at zero means the name ended in a dot, so "example.com." is refused.
  return label != 0;
}

}  // namespace

bool url_pattern_match(std::string_view pattern, std::string_view url_text) {
  // pattern: "<scheme>://<host glob>[:<port>]/<path glob>"; the URL is parsed first, so user
  // info, odd spellings of the host and the like cannot fool the match.
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = pattern.substr(0, sep);
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view host_port = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto url = vmr::Url::parse(url_text);
  if (!url || !url->has_authority() || url->scheme() != scheme) return false;
  std::string_view host_pat = host_port;
  int want_port = -1;  // none: the scheme's default
  // A ']' marks a bracketed IPv6 host, whose own colons must not be taken for the port separator;
  // such a host part is compared whole.
  if (auto c = host_port.rfind(':'); c != std::string_view::npos && host_port.find(']') == std::string_view::npos) {
    host_pat = host_port.substr(0, c);
    std::string_view digits = host_port.substr(c + 1);
    uint16_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The port text must be a number to its last character and fit 16 bits: "", "80x" and "70000"
    // all make the pattern match nothing.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    if (vmr::default_port_for(scheme) != value) want_port = value;
  }
  if ((url->port() ? int(*url->port()) : -1) != want_port) return false;
  if (!url->username().empty() || !url->password().empty()) return false;
  if (host_pat.find('*') != std::string_view::npos) {
    // "*.example.com" matches subdomains only, and only hosts that are plain DNS names.
    if (!plain_dns_name(url->host()) || !glob_match(host_pat, url->host())) return false;
  } else if (host_pat != url->host()) {
    return false;
  }
  // The query is part of what the path glob sees: "/a" refuses "/a?x=1", while "/a*" admits it.
  std::string p = url->path();
  if (url->query()) p += "?" + *url->query();
  return glob_match(path, p);
}

size_t AclTable::entry_count() const {
  size_t n = 0;
  for (auto& [k, v] : entries_) n += v.size();
  return n;
}

// Refusal is the starting point: an unknown key, or a key whose entries all fail the window or
// context test, leaves the decision not allowed. page_url matters for remote entries only.
AclDecision AclTable::check(const std::string& key, const std::string& window_label, bool local_context,
                            const std::string& page_url) const {
  AclDecision d;
  auto it = entries_.find(key);
  if (it == entries_.end()) return d;
  bool denied = false;
  for (const auto& e : it->second) {
    if (!glob_match(e.window_pattern, window_label)) continue;
    if (e.context == AclEntry::Context::Local) {
      if (!local_context) continue;
    } else {
      if (local_context || !url_pattern_match(e.remote_pattern, page_url)) continue;
    }
    // The loop goes on after a deny, and the verdict is formed at the end, so the order of entries
    // does not change it.
    if (e.deny) {
      denied = true;
      continue;
    }
    d.matches.push_back(&e);
  }
  d.allowed = !denied && !d.matches.empty();
  // A refused call carries no scope, even if some allowing entries had matched before a deny was
  // found.
  if (!d.allowed) d.matches.clear();
  return d;
}

// ---------------------------------------------------------------- facility manifests

namespace {

PermissionManifest facility(std::string name, std::vector<Permission> permissions) {
  return PermissionManifest{std::move(name), std::move(permissions)};
}

}  // namespace

// Built once on first use and then constant, so pointers into it stay valid. Names are bare here;
// resolve_grants adds the facility prefix. A facility without a "default" set, such as opener, has
// to be granted by its named permission: "opener:default" makes resolution fail.
const std::vector<PermissionManifest>& facility_manifests() {
  // The page-facing commands of each facility and the sets that grant them. The "default" set
  // of a facility holds its queries and its ordinary operations.
  static const std::vector<PermissionManifest> manifests = {
      facility("app", {{"default",
                        {"version", "name", "framework_version", "identifier", "show", "hide", "default_window_icon",
                         "bundle_type"},
                        {}}}),
      facility("event", {{"default", {"listen", "unlisten", "emit", "emit_to"}, {}}}),
      facility("image", {{"default", {"new", "from_bytes", "from_path", "rgba", "size"}, {}}}),
      facility("menu", {{"default",
                         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                          "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                          "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon",
                          "set_as_windows_menu", "set_as_help_menu"},
                         {}}}),
      facility("notification",
               {{"default",
                 {"is_permission_granted", "request_permission", "notify", "register_action_types",
                  "register_listener", "cancel", "cancel_all", "get_pending", "get_active", "remove_active",
                  "remove_all_active", "check_permissions", "show", "batch", "list_channels", "create_channel",
                  "delete_channel"},
                 {}}}),
      facility("opener", {{"allow-open-url", {"open_url"}, {}}}),
      facility("path", {{"default",
                         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                          "is_absolute"},
                         {}}}),
      facility("process", {{"allow-restart", {"restart"}, {}}}),
      facility("resources", {{"default", {"close"}, {}}}),
      facility("tray", {{"default",
                         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                          "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
                          "rect"},
                         {}}}),
      facility("webview", {{"default", {"get_all", "position", "size", "zoom_level"}, {}}}),
      facility("window", {{"default",
                           {"get_all", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                            "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                            "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
                            "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point",
                            "available_monitors", "cursor_position", "theme", "is_always_on_top", "toggle_maximize",
                            "is_skip_taskbar", "is_on_all_workspaces"},
                           {}},
                          {"allow-start-dragging", {"start_dragging"}, {}}}),
  };
  return manifests;
}

// ---------------------------------------------------------------- resolution

Result<AclTable, std::string> resolve_grants(const PermissionManifest& app, const std::vector<Grant>& grants) {
  AclTable table;
  for (const Grant& g : grants) {
    // Such a grant would add no entries at all; failing shows the mistake at once instead of as
    // refused calls later.
    if (!g.local && !g.remote_pattern) return vmr::fail("grant `" + g.identifier + "` admits no context");
    for (const GrantedPermission& gp : g.permissions) {
      // "<facility>:<permission>" names a facility's permission; a bare name the application's.
      const PermissionManifest* manifest = &app;
      std::string perm_id = gp.identifier;
      std::string key_prefix;
      // "opener:allow-open-url" gives facility "opener", permission "allow-open-url" and prefix
      // "opener|", so its command open_url is stored under "opener|open_url".
      if (auto colon = gp.identifier.find(':'); colon != std::string::npos) {
        std::string fac = gp.identifier.substr(0, colon);
        auto& all = facility_manifests();
        auto it = std::find_if(all.begin(), all.end(), [&](const PermissionManifest& m) { return m.name == fac; });
        if (it == all.end()) return vmr::fail("grant `" + g.identifier + "` names unknown facility `" + fac + "`");
        manifest = &*it;
        perm_id = gp.identifier.substr(colon + 1);
        key_prefix = fac + "|";
      }
      auto pit = std::find_if(manifest->permissions.begin(), manifest->permissions.end(),
                              [&](const Permission& p) { return p.identifier == perm_id; });
      if (pit == manifest->permissions.end())
        return vmr::fail("grant `" + g.identifier + "` names unknown permission `" + gp.identifier + "`");
      // A grant with both contexts yields two entries per command. add takes its entry by value,
      // so e can be changed for the remote context after the local copy was stored.
      auto add_all = [&](const std::vector<std::string>& commands, bool deny) {
        for (const std::string& cmd : commands) {
          AclEntry e;
          e.window_pattern = g.window_pattern;
          e.scope_allow = gp.scope_allow;
          e.scope_deny = gp.scope_deny;
          e.deny = deny;
          e.grant = g.identifier;
          if (g.local) {
            e.context = AclEntry::Context::Local;
            table.add(key_prefix + cmd, e);
          }
          if (g.remote_pattern) {
            e.context = AclEntry::Context::Remote;
            e.remote_pattern = *g.remote_pattern;
            table.add(key_prefix + cmd, e);
          }
        }
      };
      add_all(pit->allow, false);
      // Denied commands get entries under the same keys as allowed ones, which is how check finds
      // that one grant overrides another.
      add_all(pit->deny, true);
    }
  }
  return table;
}

}  // namespace vfw
