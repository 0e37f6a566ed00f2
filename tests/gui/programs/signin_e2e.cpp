// End-to-end device sign-in in the real program (GTK + WebKitGTK under Xvfb), driven through
// the shell page with the mouse as a user would: the web-service simulator is the service on
// the build's console address, the core simulator runs as the program's own core child, the
// session goes to gnome-keyring, and the approval page opens in the "browser" that the
// desktop's URL handler names. signin_e2e.sh sets all of that up; this program checks, in one
// run of the companion:
//   1. a refused sign-in: the /start request (PKCE challenge, state, the computer's
//      description in member order, the core's pairing code), the verification address given
//      to the browser, the code shown, then the refusal text and nothing stored;
//   2. a sign-in cancelled while waiting: the sign-in view returns and the service sees no
//      further poll of that request;
//   3. an approved sign-in: "finishing", then the console entered with the new web session,
//      the session in the Secret Service, the access token in
//      memory only, and the core paired by the same approval.
// Environment: VMR_E2E_BROWSER_LOG (the file the fake browser appends each address to) and
// VMR_E2E_SECRETS (where the tokens are written for the script's leak check).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/http_agent.hpp"
#include "auth/tokens.hpp"
#include "common/locked.hpp"
#include "core/core_client.hpp"
#include "core/core_link.hpp"
#include "gui_support.hpp"
#include "platform/digest.hpp"
#include "real_app.hpp"
#include "runner.hpp"
#include "state/state.hpp"
#include "view/view.hpp"

namespace {

using namespace std::chrono_literals;
using guitest::wait_for;
using Json = nlohmann::ordered_json;

const char* kSignInButton = "在浏览器中登录";
const char* kCancelButton = "取消";
const char* kDenied = "已在浏览器里拒绝登录";
const std::string kAuth = "/api/v1/desktop-auth";

std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// A JavaScript string literal for `s` (JSON's escaping is valid JavaScript).
std::string js(const std::string& s) { return Json(s).dump(); }

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Letters and digits only, upper case: display and pairing codes compare this way.
std::string normalize_code(const std::string& s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

class Driver {
 public:
  explicit Driver(vfw::AppHandle app) : app_(std::move(app)) {
    shell_ = app_->find_managed_state<vmr::Shell>();
    state_ = app_->find_managed_state<vmr::AppState>();
    origin_ = shell_->console_url.to_string();
    while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
    agent_.connect_timeout = 5s;
    agent_.total_timeout = 10s;
  }

  vfw::AppHandle app() const { return app_; }
  vmr::Shell& shell() { return *shell_; }
  const std::string& origin() const { return origin_; }

  // The value of a script expression in the main window's page, once it is not null or
  // undefined; the page hands it back in its address fragment, which its views ignore.
  std::optional<std::string> page_value(const std::string& expr, std::chrono::milliseconds limit) {
    const std::string mark = "v" + std::to_string(++probe_) + "=";
    std::optional<std::string> got;
    wait_for(
        [&] {
          vfw::Window w = app_->get_window("main");
          if (!w) return false;
          (void)w.eval("try { const v = (" + expr + "); if (v !== undefined && v !== null) location.hash = '#/?" +
                       mark + "' + encodeURIComponent(String(v)); } catch (e) {}");
          std::this_thread::sleep_for(150ms);
          auto url = w.url();
          if (!url) return false;
          const std::string u = url->to_string();
          auto at = u.find(mark);
          if (at == std::string::npos) return false;
          got = url_decode(u.substr(at + mark.size()));
          return true;
        },
        limit);
    return got;
  }

  bool page_says(const std::string& expr, std::chrono::milliseconds limit) {
    return page_value("(" + expr + ") ? 'yes' : null", limit).has_value();
  }

  // What the page shows, for the log of a failed check.
  void dump_page(const std::string& label) {
    auto text = page_value("(document.querySelector('[data-phase]')?.dataset.phase ?? 'no phase') + ' | ' + document.body.innerText", 5s);
    std::fprintf(stderr, "%s: the page shows: %s\n", label.c_str(), text.value_or("(no answer)").c_str());
  }

  std::string phase_is(const std::string& phase) {
    return "document.querySelector('[data-phase]')?.dataset.phase === " + js(phase);
  }

  // Clicks the enabled button whose text holds `label` with the X pointer, at its centre.
  bool click(const std::string& label) {
    auto rect = page_value("(() => { const b = [...document.querySelectorAll('button')].find(b => !b.disabled && b.innerText.includes(" +
                               js(label) + ")); if (!b) return null; const r = b.getBoundingClientRect();"
                               " return Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2); })()",
                           15s);
    if (!rect) return false;
    auto comma = rect->find(',');
    const std::string x = rect->substr(0, comma), y = rect->substr(comma + 1);
    auto [id, rc] = guitest::run_command("xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (rc != 0 || id.empty()) return false;
    auto [out, st] = guitest::run_command("xdotool mousemove --window " + id + " " + x + " " + y + " click 1 2>&1");
    if (st != 0) std::fprintf(stderr, "xdotool: %s\n", out.c_str());
    return st == 0;
  }

  std::optional<vmr::HttpReply> service(const std::string& method, const std::string& path,
                                        const std::optional<Json>& body = std::nullopt) {
    vmr::HttpRequest req;
    req.method = method;
    req.url = origin_ + path;
    if (body) req.body = body->dump();
    auto r = vmr::http_send(agent_, req);
    if (!r) return std::nullopt;
    return *r;
  }

  Json service_json(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    auto r = service(method, path, body);
    if (!r) return nullptr;
    return Json::parse(r->body, nullptr, false);
  }

  // The service's request log (oldest first).
  Json requests() {
    Json j = service_json("GET", "/__admin/requests");
    return j.is_array() ? j : Json::array();
  }

  // Entries of the request log from index `from` on for which `pred` holds.
  std::vector<Json> requests_since(size_t from, const std::function<bool(const Json&)>& pred) {
    Json log = requests();
    std::vector<Json> out;
    for (size_t i = from; i < log.size(); ++i)
      if (pred(log[i])) out.push_back(log[i]);
    return out;
  }

  static bool is_poll_of(const Json& e, const std::string& request_id) {
    return e.value("path", "") == kAuth + "/poll" && e["body"].is_object() &&
           e["body"].value("request_id", "") == request_id;
  }

  Json core(const std::string& method, const std::string& path) {
    auto r = vmr::core_request(*state_->core_link, method, path, std::nullopt, 4);
    return r ? *r : Json(nullptr);
  }

  // The session stored in the Secret Service, as the credential store files it.
  guitest::CommandOutput keyring_lookup() {
    return guitest::run_command("secret-tool lookup service velmora-desktop-shell user desktop-session 2>/dev/null");
  }

 private:
  vfw::AppHandle app_;
  std::shared_ptr<vmr::Shell> shell_;
  std::shared_ptr<vmr::AppState> state_;
  std::string origin_;
  vmr::HttpAgent agent_;
  int probe_ = 0;
};

// One sign-in started with the mouse, up to the "waiting" view: what the service received,
// what the browser was given and what the page shows.
struct Started {
  std::string request_id, shown_code, state, challenge;
  std::optional<std::string> pairing_code;
};

std::optional<Started> start_sign_in(Driver& d, guitest::Checks& checks, const std::string& label) {
  const std::string browser_log = env_or("VMR_E2E_BROWSER_LOG");
  const size_t opened_before = read_lines(browser_log).size();
  const size_t log_before = d.requests().size();

  if (!d.page_says(d.phase_is("signed_out") + " && document.body.innerText.includes(" + js(kSignInButton) + ")", 30s)) {
    checks.check(false, label + ": the shell page offers sign-in");
    d.dump_page(label);
    return std::nullopt;
  }
  checks.check(true, label + ": the shell page offers sign-in");
  checks.check(d.click(kSignInButton), label + ": clicked 在浏览器中登录");
  if (!d.page_says(d.phase_is("waiting"), 40s)) {
    checks.check(false, label + ": the view went to waiting");
    d.dump_page(label);
    return std::nullopt;
  }
  checks.check(true, label + ": the view went to waiting");

  Started s;
  auto shown = d.page_value("document.querySelector('[role=\"img\"][aria-label^=\"核对码\"]')?.textContent", 10s);
  s.shown_code = normalize_code(shown.value_or(""));
  checks.check(s.shown_code.size() == 8, label + ": the page shows an eight-character code (" + s.shown_code + ")");
  // The service sends the code as XXXX-XXXX: its letters and digits show in two groups of four.
  auto groups = d.page_value("[...document.querySelectorAll('[role=\"img\"][aria-label^=\"核对码\"] span')].map(g => g.textContent).join(' ')", 10s);
  checks.check(groups && std::regex_match(*groups, std::regex("[A-Z0-9]{4} [A-Z0-9]{4}")),
               label + ": the code shows in two groups of four (" + groups.value_or("no answer") + ")");

  // Exactly one /start went out for this click.
  auto starts = d.requests_since(log_before, [](const Json& e) { return e.value("path", "") == kAuth + "/start"; });
  checks.equal(starts.size(), size_t(1), label + ": one /start request");
  if (starts.empty()) return std::nullopt;
  const Json& start = starts.back();
  Json body = Json::parse(start.value("raw", ""), nullptr, false);  // ordered: members as sent
  if (!body.is_object()) {
    checks.check(false, label + ": the /start body is a JSON object");
    return std::nullopt;
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  const bool with_pairing = body.contains("pairing_code");
  std::vector<std::string> want_keys{"client", "code_challenge", "code_challenge_method"};
  if (with_pairing) want_keys.push_back("pairing_code");
  want_keys.push_back("state");
  checks.check(keys == want_keys, label + ": /start members in byte order of their names");
  const Json client = body.value("client", Json());
  std::vector<std::string> client_keys;
  if (client.is_object())
    for (auto& [k, v] : client.items()) client_keys.push_back(k);
  checks.check(client_keys == std::vector<std::string>{"app_version", "arch", "hostname", "os", "os_version"},
               label + ": the computer's description: app_version, arch, hostname, os, os_version in that order");
  if (client.is_object()) {
    checks.equal(client.value("app_version", ""), d.app()->context().package.version, label + ": client app_version");
    checks.equal(client.value("os", ""), std::string("linux"), label + ": client os");
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string h = host;
    checks.equal(client.value("hostname", ""), h.substr(0, 64), label + ": client hostname is this computer's");
    checks.check(!client.value("arch", "").empty() && !client.value("os_version", "").empty(),
                 label + ": client arch and os_version given");
  }
  s.state = body.value("state", "");
  s.challenge = body.value("code_challenge", "");
  auto b64url = [](const std::string& v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
  };
  checks.check(s.state.size() == 32 && b64url(s.state), label + ": state is 32 URL-safe Base64 characters");
  checks.check(s.challenge.size() == 43 && b64url(s.challenge), label + ": code_challenge is 43 URL-safe Base64 characters");
  checks.equal(body.value("code_challenge_method", ""), std::string("S256"), label + ": code_challenge_method S256");
  if (with_pairing) s.pairing_code = body.value("pairing_code", "");

  // The core's own pairing code went with the request.
  Json pair = d.core("GET", "/v1/pair");
  checks.check(s.pairing_code && pair.is_object() && pair["user_code"].is_string() &&
                   normalize_code(pair["user_code"].get<std::string>()) == normalize_code(*s.pairing_code),
               label + ": /start carries the core's pairing code (" + s.pairing_code.value_or("none") + ")");

  // The service's record of the request: its id and code.
  Json state = d.service_json("GET", "/__admin/state");
  if (state.is_object() && state["requests"].is_array())
    for (auto& r : state["requests"])
      if (r.value("state", "") == s.state) {
        s.request_id = r.value("request_id", "");
        checks.equal(normalize_code(r.value("display_code", "")), s.shown_code,
                     label + ": the page shows the service's display code");
      }
  checks.check(!s.request_id.empty(), label + ": the service holds the request");

  // The browser was handed the approval page of this request on the console's origin.
  const std::string want_url = d.origin() + "/device?request_id=" + s.request_id;
  checks.check(wait_for([&] { return read_lines(browser_log).size() > opened_before; }, 15s),
               label + ": the system opener started the browser");
  auto opened = read_lines(browser_log);
  checks.equal(opened.empty() ? std::string() : opened.back(), want_url, label + ": the browser got verification_uri_complete");
  checks.equal(opened.size(), opened_before + 1, label + ": the approval page opened once");

  // The first poll proves the verifier behind the challenge (PKCE S256).
  std::vector<Json> polls;
  checks.check(wait_for([&] {
                 polls = d.requests_since(log_before, [&](const Json& e) { return Driver::is_poll_of(e, s.request_id); });
                 return !polls.empty();
               }, 20s),
               label + ": the program polls the request");
  if (!polls.empty()) {
    const std::string verifier = polls.front()["body"].value("code_verifier", "");
    checks.check(verifier.size() == 43, label + ": the verifier is 43 characters");
    checks.equal(vmr::platform::base64url_nopad(vmr::platform::sha256(verifier)), s.challenge,
                 label + ": the challenge is the SHA-256 of the verifier");
  }
  return s;
}

void refused(Driver& d, guitest::Checks& checks) {
  auto s = start_sign_in(d, checks, "deny");
  if (!s) return;
  auto r = d.service("POST", "/__admin/auth/deny", Json{{"request_id", s->request_id}});
  checks.check(r && r->status == 200, "deny: the service refused the request");
  checks.check(d.page_says(d.phase_is("signed_out") + " && document.body.innerText.includes(" + js(kDenied) + ")", 20s),
               "deny: the view shows 已在浏览器里拒绝登录 with the sign-in button");
  auto [out, rc] = d.keyring_lookup();
  checks.check(rc != 0 && out.empty(), "deny: no session in the Secret Service");
  checks.check(!vmr::cached_access_token(d.shell().token_cache), "deny: no access token kept");
}

void cancelled(Driver& d, guitest::Checks& checks) {
  auto s = start_sign_in(d, checks, "cancel");
  if (!s) return;
  checks.check(d.click(kCancelButton), "cancel: clicked 取消");
  // The sign-in view without a message: its hint is its only paragraph.
  checks.check(d.page_says(d.phase_is("signed_out") + " && document.querySelectorAll('[data-phase] p').length === 1 && " +
                               "!document.body.innerText.includes(" + js(kDenied) + ")",
                           20s),
               "cancel: the view returns to sign-in without a message");
  const size_t mark = d.requests().size();
  // The core polls its pairing code every second; five of its polls are more than two poll
  // periods of the sign-in (2 s), so a sign-in still running would have polled by then.
  checks.check(wait_for([&] {
                 return d.requests_since(mark, [&](const Json& e) {
                          return e.value("method", "") == "GET" && e.value("path", "").starts_with("/api/v1/device-pairing/");
                        }).size() >= 5;
               }, 30s),
               "cancel: five of the core's pairing polls passed");
  auto late = d.requests_since(mark, [&](const Json& e) { return Driver::is_poll_of(e, s->request_id); });
  checks.equal(late.size(), size_t(0), "cancel: the service saw no poll of the cancelled request");
  auto [out, rc] = d.keyring_lookup();
  checks.check(rc != 0 && out.empty(), "cancel: no session in the Secret Service");
}

void approved(Driver& d, guitest::Checks& checks) {
  auto s = start_sign_in(d, checks, "approve");
  if (!s) return;
  // The core registers its code with the service itself; approve once it has.
  checks.check(wait_for([&] {
                 return !d.requests_since(0, [&](const Json& e) {
                           return e.value("path", "") == "/api/v1/device-pairing/register" && e["body"].is_object() &&
                                  normalize_code(e["body"].value("user_code", "")) == normalize_code(s->pairing_code.value_or(""));
                         }).empty();
               }, 20s),
               "approve: the core registered its pairing code");
  // Every view the program shows from here on; "finishing" lasts only until the console opens.
  auto phases = std::make_shared<vmr::Locked<std::vector<vmr::ShellView::Phase>>>();
  if (auto listeners = d.app()->find_managed_state<vmr::ViewListeners>())
    listeners->changed.add([phases](vfw::App& a) {
      if (auto sh = a.find_managed_state<vmr::Shell>()) phases->lock()->push_back(vmr::current_view(*sh).phase);
    });
  const size_t before_approval = d.requests().size();
  // Approve with the code the page shows, as the user types it on the approval page.
  auto r = d.service("POST", "/__admin/auth/approve", Json{{"display_code", s->shown_code.substr(0, 4) + "-" + s->shown_code.substr(4)}});
  checks.check(r && r->status == 200, "approve: the service approved the code shown on the page");
  checks.check(wait_for([&] {
                 auto seen = phases->lock();
                 return std::find(seen->begin(), seen->end(), vmr::ShellView::Phase::Finishing) != seen->end();
               }, 20s),
               "approve: the view went to finishing");
  // The approved sign-in opens the console in the main window with the new web session.
  checks.check(wait_for([&] {
                 return !d.requests_since(before_approval, [](const Json& e) {
                           return e.value("method", "") == "GET" && e.value("path", "") == "/dashboard" &&
                                  !e.value("console_cookie", "").empty();
                         }).empty();
               }, 30s),
               "approve: the main window entered the console with the web session's cookie");

  // The stored session: the Secret Service item holds the refresh token and session id.
  std::string stored;
  checks.check(wait_for([&] {
                 auto [out, rc] = d.keyring_lookup();
                 stored = out;
                 return rc == 0 && !out.empty();
               }, 20s),
               "approve: the session is in the Secret Service");
  Json session = Json::parse(stored, nullptr, false);
  std::vector<std::string> keys;
  if (session.is_object())
    for (auto& [k, v] : session.items()) keys.push_back(k);
  checks.check(keys == std::vector<std::string>{"refresh_token", "session_id"}, "approve: the stored form is {refresh_token, session_id}");
  const std::string refresh = session.is_object() ? session.value("refresh_token", "") : "";
  const std::string sid = session.is_object() && session["session_id"].is_string() ? session["session_id"].get<std::string>() : "";
  checks.check(!refresh.empty(), "approve: a refresh token is stored");
  bool known = false;
  Json state = d.service_json("GET", "/__admin/state");
  if (state.is_object() && state["sessions"].is_array())
    for (auto& x : state["sessions"]) known = known || (x.value("session_id", "") == sid && !x.value("revoked", true));
  checks.check(known, "approve: the stored session id is a live session of the service");
  auto access = vmr::cached_access_token(d.shell().token_cache);
  checks.check(access.has_value() && !access->empty(), "approve: the access token is kept in memory");

  // The same approval paired the core.
  Json status;
  checks.check(wait_for([&] {
                 status = d.core("GET", "/v1/status");
                 return status.is_object() && status["team"].is_object();
               }, 20s),
               "approve: the core is paired");
  if (status.is_object()) {
    checks.check(status.value("state", "") != "unpaired" && status.value("state", "") != "pairing",
                 "approve: the core left the unpaired state (" + status.value("state", "") + ")");
    if (status["team"].is_object()) checks.equal(status["team"].value("name", ""), std::string("星河传媒"), "approve: the core's team");
  }
  Json pair = d.core("GET", "/v1/pair");
  checks.equal(pair.is_object() ? pair.value("state", "") : std::string(), std::string("approved"), "approve: the core's pairing was approved");

  // For the script's check that no token lands in a file or a log.
  const std::string secrets = env_or("VMR_E2E_SECRETS");
  if (!secrets.empty()) {
    std::ofstream out(secrets);
    out << refresh << "\n" << access.value_or("") << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(200), "gui_signin_e2e");
  guitest::Checks checks;
  std::vector<std::string> args{argv[0]};
  auto app = guitest::build_real_app(argc, argv, args);

  auto director = [app, &checks] {
    // The program's state exists once set-up has run, which the shown page proves.
    const bool ready = wait_for([&] { return guitest::page_ready(app, "main", "shell.html", "shell://view"); }, 60s);
    checks.check(ready, "the main window shows shell.html");
    if (!ready || !app->find_managed_state<vmr::Shell>() || !app->find_managed_state<vmr::AppState>()) {
      checks.check(false, "the program's state is set up");
      app->request_exit(1);
      return;
    }
    Driver d(app);
    // The program does not yet decide at start where a computer without a session goes (it
    // stays on "loading"); put the page where that decision leads, the sign-in view.
    if (vmr::current_view(d.shell()).phase == vmr::ShellView::Phase::Loading)
      vmr::emit_view(*app, vmr::ShellView::signed_out(std::nullopt));
    Json status;
    checks.check(wait_for([&] {
                   status = d.core("GET", "/v1/status");
                   return status.is_object();
                 }, 60s),
                 "the program's core answers");
    checks.equal(status.is_object() ? status.value("state", "") : std::string(), std::string("unpaired"), "the core starts unpaired");
    if (checks.failures() == 0) refused(d, checks);
    if (checks.failures() == 0) cancelled(d, checks);
    if (checks.failures() == 0) approved(d, checks);
    app->request_exit(checks.failures() == 0 ? 0 : 1);
  };
  guitest::run_and_end(app, director, {.checks = &checks, .passed_line = "OK sign-in end to end"});
}
