/*
 * Decides which console pages may be opened from outside and opens them. Deep links of the `open`
 * kind and the global shortcut end in `open_route`, which takes only routes on the allow-list and
 * either navigates the main window or stores the route for later. Links for accounts and sign-in
 * go to the local window and to the auth hook instead. Events hand their work to another thread; a
 * link or route that fails a check is dropped without a message.
 */
#include "routes/routes.hpp"

#include <algorithm>

#include "state/state.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"

namespace vmr {

namespace {

// isalnum follows the C locale and may accept bytes above 0x7F, so callers must test for ASCII
// first.
bool id_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

// A `#`, a `/` or a second `?` in a query is refused; such characters have to arrive
// percent-encoded.
bool query_char(unsigned char c) {
  return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '=' || c == '&' || c == '.' || c == '%';
}

bool callback_value(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '.' || c == '~';
  });
}

// Empty pieces are kept so that stray slashes show: "tasks/" gives "tasks" and "", and the empty
// id is then refused.
std::vector<std::string_view> split_keep_empty(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

template <class... T>
bool one_of(std::string_view s, T... names) {
  return ((s == names) || ...);
}

// The first query pair named `name`, decoded as form data.
std::optional<std::string> query_value(const Url& url, std::string_view name) {
  for (auto& [k, v] : url.query_pairs())
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

bool is_route_id(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c < 0x80 && id_char(c);
  });
}

bool is_allowed_route(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Only one or two pieces can match. "/tasks/a/b" gives three and is refused, and so is
  // "/tasks/..", since a dot is not an id character.
  auto pieces = split_keep_empty(path.substr(1));
  if (pieces.size() == 1)
    return one_of(pieces[0], "tasks", "review", "imports", "dashboard", "contents", "calendar", "accounts",
                  "settings");
  if (pieces.size() == 2) {
    if (pieces[0] == "tasks") return is_route_id(pieces[1]);
    if (pieces[0] == "contents") return pieces[1] == "new" || is_route_id(pieces[1]);
    if (pieces[0] == "settings") return one_of(pieces[1], "logs", "usage", "desktop", "platforms", "sensitive-words");
  }
  return false;
}

std::optional<std::string> sanitize_route(std::string_view text) {
  size_t q = text.find('?');
  if (q == std::string_view::npos) {
    if (is_allowed_route(text)) return std::string(text);
    return std::nullopt;
  }
  std::string_view path = text.substr(0, q), query = text.substr(q + 1);
  if (!is_allowed_route(path)) return std::nullopt;
  // A bare `?` is dropped: "/tasks?" comes back as "/tasks".
  if (query.empty()) return std::string(path);
  if (query.size() > 256) return std::nullopt;
  if (!std::all_of(query.begin(), query.end(), [](unsigned char c) { return query_char(c); })) return std::nullopt;
  return std::string(text);
}

Url console_url_for_route(const Shell& shell, const std::string& route) {
  std::string_view rest = route;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  Url out = shell.console_url;
  if (!out.has_authority() || out.cannot_be_a_base()) return shell.console_url;
  std::string_view path = rest;
  std::optional<std::string> query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = std::string(rest.substr(q + 1));
  }
  if (path.find('#') != std::string_view::npos || (query && query->find('#') != std::string::npos))
    return shell.console_url;
  // A relative path replaces the base's last segment.
  std::string base = out.path();
  size_t last = base.rfind('/');
  // With a base path of "/app/index.html" and the route "/tasks/7", this keeps "/app/" and the
  // resulting path is "/app/tasks/7".
  base = last == std::string::npos ? "/" : base.substr(0, last + 1);
  out.set_path(base + std::string(path));
  out.set_query(query);
  out.set_fragment(std::nullopt);
  auto reparsed = Url::parse(out.to_string());
  return reparsed ? *reparsed : shell.console_url;
}

void open_route(vfw::AppHandle app, const std::string& text) {
  auto route = sanitize_route(text);
  if (!route) return;
  auto shell = shell_state(*app);
  if (shell->offline.load()) {
    // The route is stored before the wake, so that it is already there when the shell reacts.
    shell->pending_console_route.set(*route);
    show_local_window(app, std::nullopt);
    wake_shell(*app);
    return;
  }
  if (shell->console_shown.load() && current_view(*shell).phase == ShellView::Phase::SignedIn) {
    if (vfw::Window main = app->get_window("main")) (void)main.navigate(console_url_for_route(*shell, *route));
    show_main_window(*app);
    return;
  }
  shell->pending_console_route.set(*route);
  show_main_window(*app);
}

void handle_deep_link(vfw::AppHandle app, const std::string& text) {
  auto url = Url::parse(text);
  if (!url || url->scheme() != "velmora" || !url->has_authority() || url->host().empty()) return;
  // The host of this scheme is compared as written, letter case included.
  size_t host_at = text.find("://");
  if (host_at == std::string::npos) return;
  std::string_view written = std::string_view(text).substr(host_at + 3);
  written = written.substr(0, std::min(written.find_first_of("/?#:"), written.size()));
  if (written != url->host()) return;

  std::string path = url->path();
  while (!path.empty() && path.back() == '/') path.pop_back();

  if (url->host() == "accounts") {
    std::string_view id = path;
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    if (!is_route_id(id)) return;
    show_local_window(app, "/accounts/" + std::string(id));
    return;
  }
  if (url->host() == "auth") {
    if (path != "/callback") return;
    auto state = query_value(*url, "state");
    if (!state || !callback_value(*state)) return;
    std::optional<std::string> code;
    // `state` is needed in both cases. When `error` is present, `code` stays absent even if the
    // link carries one.
    if (!query_value(*url, "error")) {
      code = query_value(*url, "code");
      if (!code || !callback_value(*code)) return;
    }
    hooks_of<RouteHooks>(*app).deliver_auth_callback(app, *state, code);
    return;
  }
  if (url->host() == "open") {
    if (!path.empty()) return;
    auto route_text = query_value(*url, "path");
    if (!route_text) return;
    // The value has been decoded once by now: "path=%2Ftasks%3Fa%3D1" gives "/tasks?a=1", which is
    // then judged as a route.
    auto route = sanitize_route(*route_text);
    if (!route) return;
    open_route(app, *route);
  }
}

void spawn_deep_link_thread(vfw::AppHandle app, std::vector<std::string> links) {
  // The closure owns the links and a handle on the app, so both last until the work is done.
  run_off_ui_thread(*app, "deep-link", [app, links = std::move(links)] {
    for (const auto& l : links) handle_deep_link(app, l);
  });
}

void on_deep_link_event(vfw::AppHandle app, const std::string& payload) {
  auto parsed = vfw::Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return;
  std::vector<std::string> links;
  // All or nothing: one element that is not a string or does not parse drops the whole batch.
  for (const auto& item : parsed) {
    if (!item.is_string()) return;
    if (!Url::parse(item.get<std::string>())) return;
    // The link goes on as written: its host is judged letter for letter, and writing the
    // parsed form back would lower-case and decode it.
    links.push_back(item.get<std::string>());
  }
  spawn_deep_link_thread(std::move(app), std::move(links));
}

Status register_shortcut(vfw::AppHandle app) {
  auto facility = app->facilities().impls.global_shortcut;
  if (!facility) return fail_text("no global-shortcut facility");
  // The callback holds the app weakly: the facility is reached through the app, and a strong
  // handle in it could keep the app alive for good.
  std::weak_ptr<vfw::App> weak = app;
  return facility->register_shortcut(kNewContentShortcut, [weak] {
    if (auto a = weak.lock()) on_shortcut(a, /*pressed=*/true);
  });
}

void on_shortcut(vfw::AppHandle app, bool pressed) {
  if (!pressed) return;
  shortcut_new_content(std::move(app));
}

void shortcut_new_content(vfw::AppHandle app) {
  run_off_ui_thread(*app, "shortcut-new", [app] { open_route(app, "/contents/new"); });
}

}  // namespace vmr
