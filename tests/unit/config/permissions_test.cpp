// The permission sets: the manifest, the resolved table and the check as pages meet it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "config/app_config.hpp"
#include "app/commands.hpp"
#include "config/permissions.hpp"
#include "support/ipc_test_support.hpp"

using namespace ipc_test;
using vfw::AclEntry;
using vfw::Json;

namespace {

// Resolves the permission sets with the built-in addresses and the real command names. On failure
// the test is marked failed and an empty table comes back, so the caller goes on without reading a
// result that is not there.
vfw::AclTable product_table() {
  auto t = vmr::resolve_permission_sets(vmr::kBuiltInConsoleUrl, vmr::kServiceDomain, vmr::command_names(vmr::command_table()));
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return t ? *t : vfw::AclTable{};
}

// "main L", "main R", "local L" for each entry of a key, sorted.
std::vector<std::string> roles(const vfw::AclTable& t, const std::string& key) {
  std::vector<std::string> out;
  auto it = t.entries().find(key);
  // A missing key gives an empty list, the same as a key without entries. The comparisons
  // therefore treat both as "granted to nobody".
  if (it == t.entries().end()) return out;
  for (const auto& e : it->second)
    out.push_back(e.window_pattern + (e.context == AclEntry::Context::Local ? " L" : " R"));
  // Sorting makes the result independent of the order in which grants were resolved. Repeated
  // roles are kept, so two entries for the same window and context show up twice.
  std::sort(out.begin(), out.end());
  return out;
}

using Roles = std::vector<std::string>;

// The resolved entries of the application commands, written out row by row.
const std::map<std::string, Roles>& expected_app_roles() {
  // Built once, on the first call, and then shared by reference. Several tests read this map, so a
  // new application command needs a row here before they pass.
  static const std::map<std::string, Roles> m = [] {
    std::map<std::string, Roles> r;
    for (auto c : {"account_login", "account_login_cancel", "account_login_status"}) r[c] = {"main L", "main R"};
    for (auto c : {"auth_cancel", "auth_start", "shell_view"}) r[c] = {"main L"};
    for (auto c : {"check_update", "connectivity", "core_call", "core_state", "install_update", "pending_update",
                   "reveal_file", "set_autostart", "set_update_channel", "shell_info", "take_pending_route"})
      r[c] = {"local L"};
    for (auto c : {"desktop_info", "notify", "open_external", "reauth", "reference_fetch", "reference_fetch_cancel",
                   "reference_fetch_image", "reference_fetch_status", "set_badge", "sign_out"})
      r[c] = {"main L", "main R"};
    // Two separate entries admit the main window's local page, so that role is listed twice, and
    // the comparison would fail with one.
    r["open_local"] = {"main L", "main L", "main R"};
    r["retry_connect"] = {"local L", "main L"};
    // These two names are granted to no window; the empty lists make the caller tests below expect
    // a refusal everywhere.
    r["sign_out_cancel"] = {};
    r["sign_out_confirm"] = {};
    return r;
  }();
  return m;
}

}  // namespace

TEST(PermissionManifest, HasAllowAndDenyForEachDispatcherCommandAndThePermissionOnlyNames) {
  const auto m = vmr::app_permission_manifest(vmr::command_names(vmr::command_table()));
  EXPECT_EQ(m.name, "__app-acl__");
  auto names = vmr::command_names(vmr::command_table());
  for (const auto& n : vmr::permission_only_names()) names.push_back(n);
  // Each name has one allow and one deny permission. With the exact size, the check for duplicates
  // and the search for both identifiers of every name, nothing extra can hide in the manifest.
  ASSERT_EQ(m.permissions.size(), 2 * names.size());
  std::set<std::string> ids;
  for (const auto& p : m.permissions) {
    // insert reports false in second when the identifier is already in the set, which is how a
    // duplicate is noticed.
    EXPECT_TRUE(ids.insert(p.identifier).second) << "duplicate " << p.identifier;
    EXPECT_NE(p.identifier, "default") << "the manifest has no default set";
  }
  for (const auto& name : names) {
    std::string h = name;
    // Identifiers use hyphens where command names use underscores, so set_badge is looked up as
    // "allow-set-badge" and "deny-set-badge".
    std::replace(h.begin(), h.end(), '_', '-');
    // Gives a pointer into the manifest, or null when the identifier is missing, so that both
    // results can be tested before they are read.
    auto find = [&](const std::string& id) {
      auto it = std::find_if(m.permissions.begin(), m.permissions.end(), [&](auto& p) { return p.identifier == id; });
      return it == m.permissions.end() ? nullptr : &*it;
    };
    auto* allow = find("allow-" + h);
    auto* deny = find("deny-" + h);
    ASSERT_TRUE(allow && deny) << name;
    // The permission must list the command under its real name, with underscores, and on one side
    // only: an allow permission denies nothing and a deny permission allows nothing.
    EXPECT_EQ(allow->allow, std::vector<std::string>{name});
    EXPECT_TRUE(allow->deny.empty());
    EXPECT_EQ(deny->deny, std::vector<std::string>{name});
    EXPECT_TRUE(deny->allow.empty());
  }
  // One identifier is written out in full, so the naming rule is also checked without the
  // replacement used in the loop above.
  auto it = std::find_if(m.permissions.begin(), m.permissions.end(),
                         [](auto& p) { return p.identifier == "allow-set-update-channel"; });
  ASSERT_NE(it, m.permissions.end());
  EXPECT_EQ(it->allow, std::vector<std::string>{"set_update_channel"});
}

TEST(PermissionSets, EveryDispatcherCommandIsReachableAndNothingElseIs) {
  auto t = product_table();
  const auto dispatcher = vmr::command_names(vmr::command_table());
  // The names an application key may have: the dispatcher's commands plus those that exist only as
  // permissions.
  std::set<std::string> known(dispatcher.begin(), dispatcher.end());
  for (const auto& n : vmr::permission_only_names()) known.insert(n);
  // Each command the dispatcher serves is granted to some page; each application key of the
  // table is a dispatcher command or a permission-only name.
  for (const auto& name : dispatcher) {
    auto it = t.entries().find(name);
    // A key whose entry list is empty admits nobody, so finding the key is not enough.
    EXPECT_TRUE(it != t.entries().end() && !it->second.empty()) << name << " is granted to no page";
  }
  std::set<std::string> facilities;
  for (const auto& [key, entries] : t.entries()) {
    // A bar separates a facility from its command, so "window|start_dragging" belongs to "window".
    // Application commands have no bar in their key.
    if (key.find('|') == std::string::npos) {
      EXPECT_TRUE(known.count(key)) << key;
    } else {
      facilities.insert(key.substr(0, key.find('|')));
    }
    for (const auto& e : entries) {
      EXPECT_TRUE(e.window_pattern == "local" || e.window_pattern == "main") << "window pattern " << e.window_pattern;
      // A remote page is only ever the main window's console.
      if (e.context == AclEntry::Context::Remote) {
        EXPECT_EQ(e.window_pattern, "main") << key;
      }
    }
  }
  // The facilities pages may reach.
  EXPECT_EQ(facilities, (std::set<std::string>{"app", "event", "image", "menu", "notification", "opener", "path",
                                               "process", "resources", "tray", "webview", "window"}));
  // The set above only shows that a facility has some command in the table; these look for single
  // commands.
  EXPECT_TRUE(t.entries().count("window|start_dragging"));
  EXPECT_TRUE(t.entries().count("process|restart"));
  EXPECT_TRUE(t.entries().count("opener|open_url"));
  // No facility of deep links, shortcuts, log-on start or updates is exposed to pages.
  for (const auto& [key, entries] : t.entries())
    for (const char* hidden : {"deep-link|", "deep_link|", "global-shortcut|", "autostart|", "updater|"})
      EXPECT_NE(key.rfind(hidden, 0), 0u) << key;
}

TEST(PermissionSets, ApplicationCommandsHaveExactlyTheirRoles) {
  auto t = product_table();
  // This loop goes from the expected rows to the table and finds missing or wrong roles. The loop
  // after it goes the other way, because a command present only in the table would not be noticed
  // here.
  for (const auto& [cmd, want] : expected_app_roles()) EXPECT_EQ(roles(t, cmd), want) << cmd;
  // Every application key of the table is one of the names above.
  for (const auto& [key, entries] : t.entries())
    if (key.find('|') == std::string::npos) {
      EXPECT_TRUE(expected_app_roles().count(key)) << key;
    }
}

TEST(PermissionSets, FacilityCommandsBelongToTheLocalWindowAndEventsAlsoToTheShellPage) {
  auto t = product_table();
  for (const auto& [key, entries] : t.entries()) {
    if (key.find('|') == std::string::npos) continue;
    // rfind with start 0 matches only at the beginning of the key, so it works as a prefix test.
    // Event commands are granted to the shell page too, the others to the local window alone.
    Roles want = key.rfind("event|", 0) == 0 ? Roles{"local L", "main L"} : Roles{"local L"};
    EXPECT_EQ(roles(t, key), want) << key;
  }
  const auto& open = t.entries().at("opener|open_url");
  // A single entry is required before open[0] is read, and it also rules out a second entry with a
  // wider scope.
  ASSERT_EQ(open.size(), 1u);
  const std::string d = vmr::kServiceDomain;
  // Two patterns are needed because the one starting with "*." does not cover the bare domain, as
  // the pattern cases further down show.
  EXPECT_EQ(open[0].scope_allow, (std::vector<std::string>{"https://" + d + "/*", "https://*." + d + "/*"}));
  EXPECT_TRUE(open[0].scope_deny.empty());
}

TEST(PermissionSets, RemotePatternFollowsTheConsoleAddress) {
  for (auto [console, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"https://console.velmora.cn", "https://console.velmora.cn/*"},
           {"https://Console.Velmora.CN/some/path?x=1", "https://console.velmora.cn/*"},
           {"http://127.0.0.1:47880/", "http://127.0.0.1:47880/*"}}) {
    auto t = vmr::resolve_permission_sets(console, "velmora.cn", vmr::command_names(vmr::command_table()));
    ASSERT_TRUE(t);
    // The notify command serves as the sample because it is granted to local and remote pages
    // alike; its local entry is skipped.
    for (const auto& e : t->entries().at("notify"))
      if (e.context == AclEntry::Context::Remote) {
        EXPECT_EQ(e.remote_pattern, pattern) << console;
      }
  }
  // An address that does not parse admits no remote page at all.
  auto t = vmr::resolve_permission_sets("not a url", "velmora.cn", vmr::command_names(vmr::command_table()));
  // A broken console address does not make the resolution fail. The table is still usable, but
  // only with local entries.
  ASSERT_TRUE(t);
  for (const auto& [key, entries] : t->entries())
    for (const auto& e : entries) EXPECT_EQ(e.context, AclEntry::Context::Local) << key;
}

// The first part sets an allow and a deny against each other for the same window; the second gives
// the resolver one bad grant at a time, so each error has a single cause.
TEST(PermissionSets, DenyWinsAndUnknownPermissionsAreErrors) {
  const auto app = vmr::app_permission_manifest(vmr::command_names(vmr::command_table()));
  vfw::Grant allow{"a", "main", true, std::nullopt, {{"allow-set-badge", {}, {}}, {"allow-notify", {}, {}}}};
  vfw::Grant deny{"b", "main", true, std::nullopt, {{"deny-set-badge", {}, {}}}};
  auto t = vfw::resolve_grants(app, {allow, deny});
  ASSERT_TRUE(t);
  // set_badge is both allowed and denied for the main window and ends up refused. notify appears
  // only in the allow grant and stays allowed there, but not in the local window, which neither
  // grant names.
  EXPECT_FALSE(t->check("set_badge", "main", true, kShellPage).allowed);
  EXPECT_TRUE(t->check("notify", "main", true, kShellPage).allowed);
  EXPECT_FALSE(t->check("notify", "local", true, kLocalPage).allowed);

  // A permission identifier that the manifest does not hold fails the whole resolution; it is not
  // skipped.
  vfw::Grant bad{"c", "main", true, std::nullopt, {{"allow-no-such-command", {}, {}}}};
  EXPECT_FALSE(vfw::resolve_grants(app, {bad}));
  vfw::Grant bad_facility{"d", "main", true, std::nullopt, {{"teleport:default", {}, {}}}};
  EXPECT_FALSE(vfw::resolve_grants(app, {bad_facility}));
  // Here the part before the colon is a known facility and only the permission after it is
  // unknown, unlike the grant before, where the facility itself does not exist.
  vfw::Grant bad_set{"e", "main", true, std::nullopt, {{"window:allow-everything", {}, {}}}};
  EXPECT_FALSE(vfw::resolve_grants(app, {bad_set}));
  // The permission is a valid one. What makes this grant fail is the false flag together with the
  // empty fourth value.
  vfw::Grant no_context{"f", "main", false, std::nullopt, {{"allow-notify", {}, {}}}};
  EXPECT_FALSE(vfw::resolve_grants(app, {no_context}));
}

TEST(UrlPattern, MatchesSchemeHostPortAndPath) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      {"https://velmora.cn/*", "https://velmora.cn/", true},
      {"https://velmora.cn/*", "https://velmora.cn/help?x=1#top", true},
      {"https://velmora.cn/*", "HTTPS://VELMORA.CN/a", true},
      {"https://velmora.cn/*", "https://velmora.cn:443/a", true},
      {"https://velmora.cn/*", "https://velmora.cn:8443/a", false},
      {"https://velmora.cn/*", "http://velmora.cn/a", false},
      {"https://velmora.cn/*", "https://help.velmora.cn/a", false},
      {"https://velmora.cn/*", "https://user:pw@velmora.cn/a", false},
      {"https://velmora.cn/*", "https://velmora.cn.evil.com/a", false},
      {"https://*.velmora.cn/*", "https://help.velmora.cn/a", true},
      {"https://*.velmora.cn/*", "https://a.b-c.velmora.cn/", true},
      {"https://*.velmora.cn/*", "https://velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://evilvelmora.cn/", false},
      {"https://*.velmora.cn/*", "https://help.velmora.cn.evil.com/", false},
      {"https://*.velmora.cn/*", "https://evil.com@help.velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://help.velmora.cn@evil.com/", false},
      {"https://*.velmora.cn/*", "https://evil.com\\.velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://evil.com%2F.velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://evil.com%23.velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://.velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://a..velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://a!b.velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://\xc3\xa9vil.velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://evil.com\xef\xbc\x8f.velmora.cn/", false},
      {"https://*.velmora.cn/*", "https://help.velmora.cn:444/", false},
      {"https://*.velmora.cn/*", "wss://help.velmora.cn/", false},
      {"https://*.velmora.cn/*", "mailto:someone@help.velmora.cn", false},
      {"https://*.velmora.cn/*", "javascript:alert(1)//.velmora.cn/", false},
      {"https://*.velmora.cn/*", "", false},
      {"http://127.0.0.1:47880/*", "http://127.0.0.1:47880/contents", true},
      {"http://127.0.0.1:47880/*", "http://127.0.0.1:47881/contents", false},
      {"http://127.0.0.1:47880/*", "http://127.0.0.1/contents", false},
      {"https://console.velmora.cn/*", "https://console.velmora.cn/contents", true},
      {"https://console.velmora.cn/*", "https://consolexvelmora.cn/contents", false},
      {"https://console.velmora.cn:notaport/*", "https://console.velmora.cn/", false},
  };
  // Scheme, host and port must all agree, with 443 taken as the default for https. The "*." form
  // needs at least one well-formed label before the domain, so neither "velmora.cn" nor
  // "a..velmora.cn" matches. User information is refused even before the right host, a dot in a
  // pattern stands only for a dot, and a pattern with an unreadable port matches nothing.
  for (const auto& c : cases) EXPECT_EQ(vfw::url_pattern_match(c.pattern, c.url), c.match) << c.pattern << " " << c.url;
}

// ---------------------------------------------------------------- the matrix, as pages meet it

namespace {

// One origin a call can come from: the window's label and the page address given with the call.
// The name is used only in failure messages.
struct CallerCase {
  const char* name;
  std::string label;
  std::string page;
};

// The order matters. Lists of expected results are matched to these callers by position, both in
// admitted() and in the facility test.
std::vector<CallerCase> callers() {
  return {{"local window, local page", "local", kLocalPage},
          {"main window, local page", "main", kShellPage},
          {"main window, console page", "main", console_page()},
          {"main window, other host", "main", "https://elsewhere.example/contents"}};
}

// Which of the four callers each role admits: "local L" admits the first, "main L" the second,
// "main R" the third; nothing admits the fourth.
std::vector<bool> admitted(const Roles& r) {
  // Looks for an exact role, so a repeated "main L" counts the same as a single one. For "main L"
  // and "main R" the result is false, true, true, false.
  auto has = [&](const char* x) { return std::find(r.begin(), r.end(), x) != r.end(); };
  return {has("local L"), has("main L"), has("main R"), false};
}

// A dispatcher that counts the calls that reach it and answers each with its name.
struct Counting {
  // Guards calls, which the handler changes while the test may read it from another thread.
  std::mutex mu;
  std::map<std::string, int> calls;
  vfw::CommandHandler handler() {
    return [this](const vfw::Invoke& inv) {
      {
        std::lock_guard lk(mu);
        ++calls[inv.command()];
      }
      inv.resolve(inv.command());
      return true;
    };
  }
  int count(const std::string& c) {
    std::lock_guard lk(mu);
    // The name is looked up first because calls[c] on its own would add a zero entry for a name
    // never seen, and one test checks that the map is empty.
    return calls.count(c) ? calls[c] : 0;
  }
};

}  // namespace

// Every command in the expected rows is sent by all four callers. A refusal must show in the
// answer and also in the counter, since a command that ran and then answered 403 would otherwise
// pass.
TEST(PermissionMatrix, EveryApplicationCommandFromEveryCaller) {
  Counting counting;
  auto app = make_app(counting.handler());
  {
    vfw::headless::HeadlessHarness h(app);
    auto cs = callers();
    for (const auto& [cmd, want_roles] : expected_app_roles()) {
      auto want = admitted(want_roles);
      for (size_t i = 0; i < cs.size(); ++i) {
        // The counter is read before each call because it adds up over the callers; only the
        // difference belongs to this call.
        int before = counting.count(cmd);
        auto r = h.invoke(cs[i].label, cs[i].page, cmd, "{}");
        if (want[i]) {
          EXPECT_EQ(r.status, 200) << cmd << " / " << cs[i].name << ": " << r.body;
          EXPECT_EQ(body_json(r), Json(cmd));
          EXPECT_EQ(counting.count(cmd), before + 1) << cmd << " / " << cs[i].name;
        } else {
          EXPECT_EQ(r.status, 403) << cmd << " / " << cs[i].name << ": " << r.body;
          EXPECT_EQ(body_json(r), Json("Command " + cmd + " not allowed by ACL")) << cmd << " / " << cs[i].name;
          // An unchanged count proves that the permission check stopped the call before the
          // dispatcher saw it.
          EXPECT_EQ(counting.count(cmd), before) << cmd << " reached the dispatcher from " << cs[i].name;
        }
      }
    }
  }
  // No caller holds these two commands, so their totals must still be zero after the whole run.
  EXPECT_EQ(counting.count("sign_out_confirm"), 0);
  EXPECT_EQ(counting.count("sign_out_cancel"), 0);
  wait_sole_owner(app);
}

TEST(PermissionMatrix, EveryFacilityCommandFromEveryCaller) {
  Counting counting;
  auto app = make_app(counting.handler());
  // Used only as the list of facility keys to try. The answers themselves come from the app's own
  // permission check.
  auto table = product_table();
  {
    vfw::headless::HeadlessHarness h(app);
    auto cs = callers();
    // One body serves every key: event and target for the event commands, url for the opener. The
    // address lies on the service domain, so the opener's scope accepts it.
    const std::string body = R"({"event":"probe","target":"local","url":"https://)" + std::string(vmr::kServiceDomain) + R"(/help"})";
    size_t keys = 0;
    for (const auto& [key, entries] : table.entries()) {
      if (key.find('|') == std::string::npos) continue;
      ++keys;
      bool events = key.rfind("event|", 0) == 0;
      // By caller position: the local window may use every facility, the shell page only events,
      // and the console and the foreign host none.
      std::vector<bool> want = {true, events, false, false};
      for (size_t i = 0; i < cs.size(); ++i) {
        auto r = h.invoke(cs[i].label, cs[i].page, key, body);
        if (want[i]) {
          // Any status other than 403 means the permission check let the call through; what the
          // command then makes of it is judged separately below.
          EXPECT_NE(r.status, 403) << key << " / " << cs[i].name << ": " << r.body;
          // Implemented facility commands answer; the others say so after passing the check.
          bool implemented = events || key == "opener|open_url";
          if (implemented) {
            EXPECT_EQ(r.status, 200) << key << " / " << cs[i].name << ": " << r.body;
          } else if (key == "notification|notify") {
            // Past the check, the command itself reads its arguments.
            EXPECT_EQ(body_json(r), Json("command notification|notify missing required key title")) << key;
          } else {
            EXPECT_EQ(body_json(r), Json("Command " + key + " not found")) << key;
          }
        } else {
          EXPECT_EQ(r.status, 403) << key << " / " << cs[i].name << ": " << r.body;
          EXPECT_EQ(body_json(r), Json("Command " + key + " not allowed by ACL"));
        }
      }
    }
    // The exact number makes an added or dropped facility command visible, which the loop alone
    // would not, since it only visits the keys it finds.
    EXPECT_EQ(keys, 112u);
  }
  // Facility commands never reach the application's dispatcher.
  std::lock_guard lk(counting.mu);
  // The whole map is checked instead of single names, so any command that slipped through to the
  // dispatcher is caught.
  EXPECT_TRUE(counting.calls.empty());
  wait_sole_owner(app);
}

TEST(PermissionMatrix, ConsoleCannotListenToEvents) {
  // No dispatcher is given, since the event commands are answered without one.
  auto app = make_app(nullptr);
  {
    vfw::headless::HeadlessHarness h(app);
    for (const char* cmd : {"event|listen", "event|unlisten", "event|emit", "event|emit_to"}) {
      auto r = h.invoke("main", console_page(), cmd, R"({"event":"shell-view","target":"main"})");
      EXPECT_EQ(r.status, 403) << cmd;
      EXPECT_EQ(body_json(r), Json(std::string("Command ") + cmd + " not allowed by ACL"));
    }
    // The shell page in the same window may.
    EXPECT_EQ(h.invoke("main", kShellPage, "event|listen", R"({"event":"shell-view"})").status, 200);
  }
  wait_sole_owner(app);
}

TEST(PermissionMatrix, LocalPageOpensOnlyHttpsLinksOnTheServiceDomain) {
  auto app = make_app(nullptr);
  const std::string d = vmr::kServiceDomain;
  struct Case {
    std::string url;
    bool opened;
  };
  // Both the bare service domain and names below it may be opened, but only over https. The
  // refused addresses include look-alikes such as the domain used as a prefix or a suffix of
  // another name, a user part, and a backslash before the domain.
  std::vector<Case> cases = {
      {"https://" + d + "/help", true},
      {"https://help." + d + "/a?b=1", true},
      {"https://a.b." + d + "/", true},
      {"http://help." + d + "/", false},
      {"http://" + d + "/", false},
      {"https://elsewhere.example/", false},
      {"https://" + d + ".elsewhere.example/", false},
      {"https://evil" + d + "/", false},
      {"https://user@help." + d + "/", false},
      {"https://evil.example\\." + d + "/", false},
      {"mailto:someone@" + d, false},
      {"not a url", false},
  };
  {
    vfw::headless::HeadlessHarness h(app);
    for (const auto& c : cases) {
      // dump() escapes the backslash in one of the addresses, so the command receives it exactly
      // as written in the case.
      auto r = h.invoke("local", kLocalPage, "opener|open_url", Json{{"url", c.url}}.dump());
      // An address outside the scope gives 400, because the command itself is permitted. The 403
      // further down is for a window that may not use the command at all.
      EXPECT_EQ(r.status, c.opened ? 200 : 400) << c.url << ": " << r.body;
      if (!c.opened) {
        // The message repeats the address as it was sent, not in its normalised form.
        EXPECT_EQ(body_json(r), Json("Not allowed to open url " + c.url));
      }
    }
    // The main window has no opener at all.
    auto r = h.invoke("main", kShellPage, "opener|open_url", Json{{"url", "https://" + d + "/"}}.dump());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body_json(r), Json("Command opener|open_url not allowed by ACL"));
    // A missing url is the framework's argument error.
    r = h.invoke("local", kLocalPage, "opener|open_url", "{}");
    EXPECT_EQ(body_json(r), Json("command opener|open_url missing required key url"));
  }
  // The cast gives null if the app uses another kind of opener, and the next line then ends the
  // test before the pointer is used.
  auto opener = std::dynamic_pointer_cast<vfw::headless::RecordingOpener>(app->facilities().impls.opener);
  ASSERT_TRUE(opener);
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.opened) want.push_back(vmr::Url::parse(c.url)->to_string());
  // Comparing the full list in order shows that each permitted address was opened once and that no
  // refused call, including the one from the main window, opened anything.
  EXPECT_EQ(opener->opened, want);
  wait_sole_owner(app);
}
