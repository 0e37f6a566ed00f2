// The console's web session in the real companion (GTK backend, WebKitGTK) under Xvfb, with a
// session stored in the Secret Service (gnome-keyring on the test's own bus) and the web
// service simulator's console (its address in VMR_TEST_CONSOLE):
//   1. at start the console monitor enters the console: /web-session with delivery "cookie",
//      the cookie in the web view, the console page requested with it;
//   2. the cookies cleared, a service that answers with an entry address: the ticket road;
//   3. the session revoked at the service: the tray's reload lands on the console's sign-in
//      page, whose automatic sign-in ends in the signed-out view with its text, the session
//      forgotten and the console cookies gone.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "console/console.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "real_app.hpp"
#include "runner.hpp"
#include "state/state.hpp"

using namespace std::chrono_literals;

namespace {

// Set once in main before the watcher is made, and only read after that, so the helpers can use it
// without a lock.
std::string console_base;

// Sends one request to the simulator through a shell command. The body sits between single quotes,
// so it must not contain one itself. Output that is not JSON, including no output at all, comes
// back as a null value, which is neither an array nor an object.
nlohmann::json admin(const std::string& method, const std::string& path, const std::string& body = "") {
  std::string cmd = "curl -s -X " + method + " " + console_base + path;
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' -d '" + body + "'";
  auto j = nlohmann::json::parse(guitest::run_capture(cmd), nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

// The simulator's request log from index `from` on.
std::vector<nlohmann::json> requests_since(size_t from) {
  std::vector<nlohmann::json> out;
  auto log = admin("GET", "/__admin/requests");
  // A log that cannot be read counts as empty, so a check made inside wait_for tries again at its
  // next look instead of stopping the test.
  if (!log.is_array()) return out;
  for (size_t i = from; i < log.size(); ++i) out.push_back(log[i]);
  return out;
}
// The count serves as a mark for requests_since: with 5 entries logged, requests_since(5) starts
// at the sixth. An unreadable log gives 0, which marks the start of the whole log.
size_t request_count() {
  auto log = admin("GET", "/__admin/requests");
  return log.is_array() ? log.size() : 0;
}

// Method and path must match exactly. The path is compared without a query, which the log keeps in
// "target". The extra condition runs last, so it may read fields that only entries of that method
// and path carry.
bool has_request(const std::vector<nlohmann::json>& log, const std::string& method, const std::string& path,
                 const std::function<bool(const nlohmann::json&)>& also = nullptr) {
  for (const auto& r : log) {
    if (r.value("method", "") == method && r.value("path", "") == path && (!also || also(r))) return true;
  }
  return false;
}

// No window and a failed read both give an empty string, which equals no expected address, so a
// polling caller goes on waiting.
std::string url_of(const vfw::AppHandle& app) {
  vfw::Window w = app->get_window("main");
  if (!w) return "";
  auto u = w.url();
  return u ? u->to_string() : "";
}

// An empty result stands alike for no main window, a failed read of the cookies and a store
// without the console's cookie.
std::optional<vfw::Cookie> console_cookie_in_view(const vfw::AppHandle& app, const vmr::Url& console) {
  vfw::Window w = app->get_window("main");
  if (!w) return std::nullopt;
  auto cookies = w.cookies_for(console);
  if (!cookies) return std::nullopt;
  for (const auto& c : cookies.value())
    if (c.name == "vmr_console") return c;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test
  console_base = guitest::test_console();
  vmr::SetupEnv env = vmr::default_setup_env();
  // The console address is the one setting replaced here; the rest of the set-up keeps its
  // defaults.
  env.console_url = console_base;
  vfw::AppHandle app = guitest::build_real_app(argc, argv, {argv[0]}, env);

  guitest::Checks checks;
  // The three parts share one process, one cookie store and one request log, so their order
  // matters: part 2 needs the session of part 1, and part 3 revokes it. The lambda holds checks by
  // reference, so that object must outlive it.
  auto watcher = [app, &checks] {
    auto finish = [&](int code) { app->request_exit(code); };
    // Both must exist before the next lines, because the shell state is dereferenced without a
    // further test.
    if (!guitest::wait_for([&] { return app->find_managed_state<vmr::Shell>() && app->get_window("main"); }, 30s))
      return finish(1);
    auto shell = vmr::shell_state(*app);
    const vmr::Url console_url = shell->console_url;
    const std::string dashboard = console_url.origin_text() + "/dashboard";
    // Reads the view afresh at each call, so a wait on it sees changes made after the lambda was
    // created.
    auto phase = [&] { return shell->view.get().phase; };

    // 1. The cookie road at start.
    checks.check(guitest::wait_for([&] { return phase() == vmr::ShellView::Phase::SignedIn; }, 60s),
                 "start: view signed_in");
    checks.check(guitest::wait_for([&] { return url_of(app) == dashboard; }, 30s),
                 "start: main window on the console's dashboard");
    // A missing field and an empty one both count as no cookie.
    const auto with_cookie = [](const nlohmann::json& r) { return !r.value("console_cookie", "").empty(); };
    // The window's address alone does not show what was sent with the request; the simulator's log
    // does.
    checks.check(guitest::wait_for([&] { return has_request(requests_since(0), "GET", "/dashboard", with_cookie); }, 30s),
                 "start: the console page requested with the vmr_console cookie");
    // Taken only after the dashboard request has been seen. The refresh and the web-session
    // request come before it, so they are in this copy, and a detour through the sign-in page
    // would be too.
    auto log = requests_since(0);
    checks.check(has_request(log, "POST", "/api/v1/desktop-auth/refresh"), "start: the stored session refreshed");
    checks.check(has_request(log, "POST", "/api/v1/desktop-auth/web-session",
                             [](const nlohmann::json& r) {
                               return r["bearer"] == true && r["body"].is_object() &&
                                      r["body"].value("delivery", "") == "cookie";
                             }),
                 "start: web session asked for with delivery cookie");
    checks.check(!has_request(log, "GET", "/login"), "start: the console's sign-in page never shown");
    auto cookie = console_cookie_in_view(app, console_url);
    checks.check(cookie.has_value(), "start: vmr_console in the web view's cookie store");
    if (cookie) {
      checks.check(cookie->http_only, "cookie: HttpOnly");
      checks.check(!cookie->secure, "cookie: no Secure over http");
      // The limit is one hour below the lifetime to allow for the time since the cookie was set.
      // Set at 12:00 with 12 hours, it expires at 24:00; a check at 12:01 asks for later than
      // 23:01.
      checks.check(cookie->expires.has_value() && *cookie->expires > std::chrono::system_clock::now() + 11h,
                   "cookie: expires after max_age (12 h)");
    }
    checks.check(!shell->offline.load(), "start: not offline");

    // 2. The ticket road: no cookie in the view, a service that answers with an entry address.
    vmr::clear_console_cookies(*app);
    // The old cookie must be gone before the console is opened again, or the dashboard request
    // could carry it and prove nothing about the entry address.
    checks.check(guitest::wait_for([&] { return !console_cookie_in_view(app, console_url); }, 10s),
                 "cookies cleared");
    checks.equal(admin("POST", "/__admin/web-session/entry-only", R"({"on":true})").value("entry_only", false), true,
                 "simulator answers with entry addresses");
    // Marks the log before the console is opened. Without the mark, the dashboard request of part
    // 1 would satisfy the wait below at once.
    const size_t before_ticket = request_count();
    // Set before open_console so that there is a route which could be used; the later check that
    // nobody asked for /tasks means something only because of it.
    shell->pending_console_route.set("/tasks");
    checks.check(vmr::open_console(*app), "ticket: open_console settles");
    checks.check(guitest::wait_for(
                     [&] {
                       auto l = requests_since(before_ticket);
                       return has_request(l, "GET", "/dashboard", with_cookie);
                     },
                     30s),
                 "ticket: the console page requested with the cookie the entry set");
    // Read again once the dashboard request has arrived, so the entry request that led to it is
    // included.
    log = requests_since(before_ticket);
    checks.check(has_request(log, "GET", "/enter",
                             [](const nlohmann::json& r) {
                               // rfind with position 0 is a test for a prefix. The default "x"
                               // makes an entry without the cookie field fail, where with_cookie
                               // would take the same gap for no cookie.
                               return r.value("target", "").rfind("/enter?ticket=tkt_", 0) == 0 &&
                                      r.value("console_cookie", "x").empty();
                             }),
                 "ticket: the entry address opened without a cookie");
    checks.check(!has_request(log, "GET", "/tasks"), "ticket: the route is not used on the entry road");
    checks.check(guitest::wait_for([&] { return url_of(app) == dashboard; }, 30s), "ticket: main window on the dashboard");
    checks.check(phase() == vmr::ShellView::Phase::SignedIn, "ticket: view signed_in");
    (void)admin("POST", "/__admin/web-session/entry-only", R"({"on":false})");

    // 3. The session revoked at the service.
    checks.check(admin("POST", "/__admin/session/revoke", "{}").value("revoked", 0) >= 1, "session revoked");
    // Comes after the revocation, so the reload meets a session the service no longer accepts.
    vmr::reload_console(app);
    checks.check(guitest::wait_for([&] { return phase() == vmr::ShellView::Phase::SignedOut; }, 60s),
                 "revoked: view signed_out");
    checks.equal(shell->view.get().message.value_or(""), std::string("登录已过期，请重新登录"),
                 "revoked: the signed-out view's text");
    // The phase and the page are separate states, so the local page gets its own wait after the
    // view has turned to signed out.
    checks.check(guitest::wait_for(
                     [&] { return guitest::page_ready(app, "main", "shell.html", "shell://view"); }, 30s),
                 "revoked: main window back on its local page");
    // The whole log can be searched here because part 1 found no sign-in page in it; a match must
    // have come later.
    checks.check(has_request(requests_since(0), "GET", "/login"), "revoked: the console showed its sign-in page");
    checks.check(!shell->session_store->load_session(), "revoked: stored session forgotten");
    // Asks through a separate program, so the answer does not depend on the companion's own
    // session store object.
    checks.equal(guitest::run_capture("secret-tool lookup service velmora-desktop-shell user desktop-session 2>/dev/null"),
                 std::string(""), "revoked: nothing left in the Secret Service");
    checks.check(!console_cookie_in_view(app, console_url), "revoked: console cookies cleared");

    finish(checks.failures() == 0 ? 0 : 1);
  };
  guitest::run_and_end(app, watcher, {.checks = &checks});
}
