// service-sim: the simulated web service (console site, desktop sign-in API, approval page,
// update server, and admin endpoints for tests). Serves on 127.0.0.1 only.
// Options and admin endpoints: see README.md in this folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "auth_store.hpp"
#include "common/minisign.hpp"
#include "common/sim_util.hpp"
#include "pages.hpp"
#include "updates.hpp"

namespace {

using namespace std::chrono_literals;
using sim::json;
using sim::service::ApiReply;

// Both the address the listener binds and the host that base_of falls back to when a request's
// Host header is unusable.
const char* const kHost = "127.0.0.1";
// Set by /enter, cleared by /logout and looked up by cookie_of, so the three must keep using the
// same name.
const char* const kCookie = "vmr_console";

void info(const std::string& text) { sim::log_line("[service-sim] ", text); }

// ---- faults -----------------------------------------------------------------------------------

struct NextFault {
  // Must be from 100 to 599; next_fault_from_json refuses other numbers before a fault reaches the
  // queue.
  int status = 500;
  // How many more matching requests get this fault. apply_faults counts it down and removes the
  // entry when it reaches 0.
  int count = 1;
  // A prefix of the request path, not a pattern. With the default, a fault given without a path
  // hits the JSON API and leaves the console pages alone.
  std::string path = "/api/";
  // Empty only until next_fault_from_json derives a code from the status.
  std::string code;
  // Without a value no Retry-After header is sent; 0 is a value and sends "Retry-After: 0".
  std::optional<long long> retry_after;
};

// The faults in force. Requests on the server's worker threads read them while admin requests
// change them, so each access once the service is listening holds mu. Only the Service constructor
// fills them without it, before there is a server.
struct Faults {
  std::mutex mu;
  // 0 means no probe fault; another value is the status that GET or HEAD on "/" is answered with.
  int probe_status = 0;
  bool probe_redirect_loop = false;
  long long slow_ms = 0;
  // A path prefix; empty slows down each request outside /__admin/.
  std::string slow_path;
  // Searched from the front, and the first entry whose path matches is used. Two faults on the
  // same path therefore run one after the other, in the order they were added.
  std::deque<NextFault> next;
};

// Checks and converts one fault, for both /__admin/fault/next and the command line, so the two
// accept the same values. On failure it returns nothing and puts a message in *error; on success
// *error is left untouched. Members it doesn't know are ignored.
std::optional<NextFault> next_fault_from_json(const json& j, std::string* error) {
  NextFault f;
  // The contains test has to come before j["status"]: j is const, and operator[] on a const json
  // may only be given a key that exists.
  if (!j.is_object() || !j.contains("status") || !j["status"].is_number_integer()) {
    *error = "status (integer) is required";
    return std::nullopt;
  }
  f.status = j["status"];
  if (f.status < 100 || f.status > 599) {
    *error = "status must be an HTTP status";
    return std::nullopt;
  }
  if (j.contains("count")) {
    if (!j["count"].is_number_integer() || j["count"] < 1) {
      *error = "count must be a positive integer";
      return std::nullopt;
    }
    f.count = j["count"];
  }
  if (j.contains("path")) {
    if (!j["path"].is_string()) {
      *error = "path must be a text";
      return std::nullopt;
    }
    f.path = j["path"];
  }
  if (j.contains("code")) {
    if (!j["code"].is_string()) {
      *error = "code must be a text";
      return std::nullopt;
    }
    f.code = j["code"];
  }
  // A null counts as absent here, unlike for count, path and code, where a null is refused.
  if (j.contains("retry_after") && !j["retry_after"].is_null()) {
    if (!j["retry_after"].is_number_integer() || j["retry_after"] < 0) {
      *error = "retry_after must be a non-negative integer";
      return std::nullopt;
    }
    f.retry_after = j["retry_after"].get<long long>();
  }
  // Picks a code that fits the status when none was given or the text was empty: 429 gives
  // rate_limited, 503 gives service_unavailable, 404 gives simulated_error.
  if (f.code.empty()) {
    f.code = f.status == 429 ? "rate_limited"
             : f.status == 401 ? "unauthorized"
             : f.status == 403 ? "forbidden"
             : f.status >= 500 ? "service_unavailable"
                               : "simulated_error";
  }
  return f;
}

// "status=429,count=2,path=/api/v1/desktop-auth/poll,code=rate_limited,retry_after=7"
std::optional<NextFault> next_fault_from_spec(const std::string& spec, std::string* error) {
  // Turns the text into the JSON object that the admin endpoint would receive, then lets
  // next_fault_from_json check the ranges. Only unknown keys and values that aren't numbers are
  // refused here.
  json j = json::object();
  std::stringstream ss(spec);
  std::string part;
  // The comma always separates, so a path or code given this way can't contain one. When a key is
  // repeated the last value wins.
  while (std::getline(ss, part, ',')) {
    // Only the first '=' splits, so a value may contain more of them. A part without '=' is taken
    // as the status: "503,count=2" gives status 503 and count 2.
    auto eq = part.find('=');
    std::string k = eq == std::string::npos ? "status" : part.substr(0, eq);
    std::string v = eq == std::string::npos ? part : part.substr(eq + 1);
    if (k == "status" || k == "count" || k == "retry_after") {
      auto n = sim::parse_int(v);
      if (!n) {
        *error = k + " must be a number";
        return std::nullopt;
      }
      // Stored as a number, not as text, because next_fault_from_json insists on JSON integers.
      j[k] = *n;
    } else if (k == "path" || k == "code") {
      j[k] = v;
    } else {
      *error = "unknown key " + k;
      return std::nullopt;
    }
  }
  return next_fault_from_json(j, error);
}

// ---- the listening socket, which can go away for a while -----------------------------------

class Listener {
 public:
  using Factory = std::function<std::unique_ptr<httplib::Server>()>;
  // The factory is called for each start attempt, since a stopped server is thrown away and not
  // reused. Whatever a server needs, such as its handlers, has to be set up inside the factory.
  explicit Listener(Factory f) : factory_(std::move(f)) {}

  // Binds (port 0: an ephemeral port) and starts serving. Returns the port or -1.
  int start(int port) {
    std::lock_guard lk(mu_);
    return start_locked(port);
  }

  // Stops accepting connections for ms milliseconds, then serves again on the same port.
  void go_down(long long ms) {
    // Held for the whole outage, so a second go_down waits and then makes an outage of its own
    // instead of overlapping the first. It is taken before mu_; keep that order.
    std::lock_guard cycle(cycle_mu_);
    {
      // This inner scope gives mu_ back before the sleep. bring_up locks mu_ itself, and
      // std::mutex can't be locked twice by one thread.
      std::lock_guard lk(mu_);
      // Empty when the console is already down; then there is nothing to stop and only the wait
      // remains.
      if (svr_) {
        // stop() makes listen_after_bind return, which lets the join finish. The server may be
        // destroyed only after the join, because its thread works through a plain pointer to it.
        // The join also waits for running handlers, so go_down must not be called from a handler's
        // own thread.
        svr_->stop();
        if (th_.joinable()) th_.join();
        svr_.reset();
      }
    }
    info("console down for " + std::to_string(ms) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    bring_up();
  }

  // Starts serving on the port chosen earlier (after a start-time outage).
  void bring_up() {
    std::lock_guard lk(mu_);
    // Starting a second time would assign a new thread over th_ while it is still joinable, which
    // ends the process through std::terminate.
    if (svr_) return;  // already serving
    // The port may not be free again at once, so binding is tried up to 200 times with 50 ms
    // between tries, about 10 seconds in all. mu_ stays locked meanwhile. port_ must already hold
    // the port, from start or set_port, or a 0 would bind some other port.
    for (int i = 0; i < 200; ++i) {
      if (start_locked(port_) > 0) {
        info("console up again on port " + std::to_string(port_));
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    info("cannot listen on port " + std::to_string(port_) + " again");
  }

  // Records the port without binding it, for a start-time outage: port() can report it and
  // bring_up knows where to listen.
  void set_port(int port) { port_ = port; }
  int port() const { return port_; }

 private:
  // The caller holds mu_ and makes sure that no server is running. When binding fails it returns
  // -1 and leaves port_, svr_ and th_ as they were; the new server is simply dropped.
  int start_locked(int port) {
    auto svr = factory_();
    // bind_to_any_port returns the port it got, while bind_to_port only returns whether it worked,
    // so the second is turned into a port or -1 as well.
    int p = port == 0 ? svr->bind_to_any_port(kHost) : (svr->bind_to_port(kHost, port) ? port : -1);
    if (p <= 0) return -1;
    port_ = p;
    svr_ = std::move(svr);
    // Binding is finished before the thread starts, so a failure is known to the caller and
    // clients can connect as soon as this returns. The thread borrows the server; svr_ keeps
    // owning it until go_down has joined.
    th_ = std::thread([s = svr_.get()] { s->listen_after_bind(); });
    return p;
  }

  Factory factory_;
  // Guards svr_ and th_, which change together.
  std::mutex mu_;
  // Makes whole outages take turns, while mu_ covers only the single steps within one.
  std::mutex cycle_mu_;
  std::unique_ptr<httplib::Server> svr_;
  std::thread th_;
  // Atomic because request handlers read it through port() without taking mu_.
  std::atomic<int> port_{0};
};

// Asks the kernel for an unused loopback port by binding to port 0 and reading back what was
// chosen. The socket is closed again, so this only picks a number; the listener takes the port
// when it binds later. Returns -1 if a step fails.
int pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  // getsockname overwrites the address passed to bind, so sin_port changes from 0 to the chosen
  // port, in network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// ---- the service ------------------------------------------------------------------------------

struct Settings {
  // 0 lets the system choose; the chosen port is then announced on standard output.
  int port = 0;
  // 0 serves at once. Otherwise the port is announced immediately but opened only after this time.
  long long console_down_ms = 0;
  sim::service::AuthConfig auth;
  // When set, the file must be readable and hold a key, or start-up fails. When not set, a default
  // file is tried and a fresh key is the fallback.
  std::optional<std::string> update_key_path;
  std::optional<std::string> package_path;
  std::string stable_version = "0.3.7";
  std::string beta_version = "0.4.0-beta.1";
  // When not set, the channels are configured without a "notes" member at all, which differs from
  // setting empty notes.
  std::optional<std::string> update_notes;
  // Applies to both the stable and the beta channel; /__admin/update can configure one channel
  // alone.
  bool bad_signature = false;
  bool exit_on_eof = false;
  // 0 means no probe fault. The command line accepts only 100 to 599, so it is turned off by
  // leaving the option out.
  int probe_status = 0;
  long long slow_ms = 0;
  std::vector<NextFault> next_faults;
};

// Answers the requests and holds the state behind them: sign-ins, releases, faults and the request
// log. A request enters at handle, which logs it, applies faults, checks JSON and passes it to
// router_; console pages are the fallback for GET and HEAD. The state lives here and not in the
// HTTP server, so it survives an outage, in which Listener destroys one server and asks
// make_server for the next. Several worker threads run handlers at once, so faults_ and log_ are
// used under their own mutexes.
class Service {
 public:
  // No server exists yet while this runs, so the faults are filled in without their lock.
  Service(const Settings& s, sim::minisign::KeyPair key, std::optional<std::string> package)
      : auth_(s.auth), updates_(std::move(key), std::move(package)) {
    faults_.probe_status = s.probe_status;
    faults_.slow_ms = s.slow_ms;
    for (const auto& f : s.next_faults) faults_.next.push_back(f);
    // Both channels get the same notes and signature setting and differ only in their version. ch
    // is a plain pointer, so it is made a std::string to compare the text and not the address.
    for (const char* ch : {"stable", "beta"}) {
      json patch = {{"version", std::string(ch) == "stable" ? s.stable_version : s.beta_version},
                    {"bad_signature", s.bad_signature}};
      if (s.update_notes) patch["notes"] = *s.update_notes;
      std::string err;
      updates_.configure(ch, patch, &err);
    }
    // The routes are added once, here. router_ doesn't change afterwards, which is why request
    // threads can use it without a lock.
    build_routes();
  }

  // Called by Listener for each start. The handler keeps a pointer to this Service, so the Service
  // must outlive the servers made here.
  std::unique_ptr<httplib::Server> make_server() {
    auto svr = std::make_unique<httplib::Server>();
    // A slowed request or a dripped package occupies its worker thread for its whole length, so
    // the pool has to cover all the requests a test keeps open at once, plus the admin calls.
    // httplib takes ownership of the pool.
    svr->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // An idle connection keeps a worker busy, and stopping the server waits for its workers. One
    // second keeps a requested outage from starting late.
    svr->set_keep_alive_timeout(1);
    sim::route_everything(*svr, [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    });
    // An exception that leaves a handler becomes a plain 500 in the same JSON form as other
    // errors, without its text.
    svr->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      sim::reply_json(res, 500, {{"code", "internal"}, {"message", "internal error"}});
    });
    return svr;
  }

  // Separate from the constructor because the listener's factory already needs the Service. Call
  // it before serving starts: handlers read listener_ without a lock.
  void set_listener(Listener* l) { listener_ = l; }

 private:
  using Req = httplib::Request;
  using Res = httplib::Response;

  // ---- helpers ----

  std::string base_of(const Req& req) const {
    // Builds the address of this service as the client wrote it, so a client that came through
    // "localhost:8080" gets links to that name and not to 127.0.0.1.
    std::string host = req.get_header_value("Host");
    bool ok = !host.empty() && host.size() < 200;
    for (char c : host) {
      // Only the characters of host names, ports and bracketed IPv6 addresses pass: "[::1]:8080"
      // is kept, "a/b" is replaced by the listener's own address. The cast is needed because
      // isalnum is undefined for negative char values.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' ||
            c == '[' || c == ']')) {
        ok = false;
      }
    }
    if (!ok) host = std::string(kHost) + ":" + std::to_string(listener_ ? listener_->port() : 0);
    return "http://" + host;
  }

  static std::string bearer_of(const Req& req) {
    // An empty result stands for no token, whether the header is missing, uses another scheme or
    // has nothing after the 7 characters of "Bearer ". Only these two spellings of the word are
    // recognised.
    std::string h = req.get_header_value("Authorization");
    if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0)) {
      return h.substr(7);
    }
    return "";
  }

  // Returns the value of the console cookie, or an empty text. "a=1; vmr_console=xyz" splits into
  // "a=1" and " vmr_console=xyz"; the leading space is removed and "xyz" is returned.
  static std::string cookie_of(const Req& req) {
    std::string all = req.get_header_value("Cookie");
    std::stringstream ss(all);
    std::string part;
    while (std::getline(ss, part, ';')) {
      auto b = part.find_first_not_of(' ');
      if (b == std::string::npos) continue;
      part = part.substr(b);
      // The '=' belongs to the prefix, so a cookie whose name merely starts with the same letters
      // doesn't match.
      std::string pre = std::string(kCookie) + "=";
      if (part.rfind(pre, 0) == 0) return part.substr(pre.size());
    }
    return "";
  }

  // Takes the first field with this name. A missing field and an empty one both give an empty
  // text, so callers can't tell them apart.
  static std::string form_value(const Req& req, const std::string& key) {
    for (auto& [k, v] : sim::parse_form(req.body)) {
      if (k == key) return v;
    }
    return "";
  }

  static std::string query_value(const Req& req, const char* key) {
    return req.has_param(key) ? req.get_param_value(key) : "";
  }

  static void send_api(Res& res, const ApiReply& r) {
    if (r.retry_after) res.set_header("Retry-After", std::to_string(*r.retry_after));
    sim::reply_json(res, r.status, r.body);
  }

  // The default 302 serves page visits. Handlers of form posts pass 303, which tells the browser
  // to fetch the target with GET instead of posting again.
  static void redirect(Res& res, const std::string& to, int status = 302) {
    res.status = status;
    res.set_header("Location", to);
  }

  // Adds one entry to the log behind /__admin/requests. It runs before the faults, so requests
  // that were failed on purpose are listed too. The log keeps the latest 1000 entries and drops
  // the oldest.
  void record(const Req& req) {
    // Stays null for an empty body, becomes the parsed value for valid JSON, and otherwise holds
    // the first 2000 bytes as text, as for a form post.
    json body = nullptr;
    if (!req.body.empty()) {
      auto j = sim::parse_json(req.body);
      body = j ? *j : json(req.body.size() > 2000 ? req.body.substr(0, 2000) : req.body);
    }
    // Taken only after the body has been parsed, so a large body doesn't hold up other requests.
    std::lock_guard lk(log_mu_);
    // For the bearer token only its presence is logged, not its value.
    log_.push_back({{"method", req.method},
                    {"target", req.target},
                    {"path", req.path},
                    {"bearer", !bearer_of(req).empty()},
                    {"console_cookie", cookie_of(req)},
                    {"body", body},
                    // The body as sent (the parsed form above sorts object members).
                    {"raw", req.body.size() > 2000 ? req.body.substr(0, 2000) : req.body},
                    {"at", sim::iso_now()}});
    while (log_.size() > 1000) log_.pop_front();
  }

  // ---- request entry ----

  void handle(const Req& req, Res& res) {
    // Admin requests skip both the log and the faults. A test can thus clear a fault that hits all
    // paths, and its own control calls don't show up among the requests it inspects.
    const bool admin = req.path.rfind("/__admin/", 0) == 0;
    if (!admin) {
      record(req);
      if (apply_faults(req, res)) return;
    }
    const bool api = req.path.rfind("/api/", 0) == 0;
    // Refuses bad JSON in one place, so API and admin handlers can call body() without an error
    // path. Blank bodies pass and count as an empty object. Console and approval forms aren't JSON
    // and are left out.
    if ((api || admin) && (req.method == "POST" || req.method == "PUT") &&
        req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
      auto j = sim::parse_json(req.body);
      if (!j) {
        sim::reply_json(res, 400, {{"code", "invalid_json"}, {"message", "the body is not valid JSON"}});
        return;
      }
    }
    // Tells a known path with the wrong method (405) from an unknown path (404) when dispatch
    // finds no route.
    bool mismatch = false;
    if (router_.dispatch(req, res, &mismatch)) return;
    // Programs call these paths, so they get errors as JSON; the rest get HTML below.
    if (api || admin || req.path.rfind("/desktop/", 0) == 0) {
      if (mismatch) {
        sim::reply_json(res, 405, {{"code", "method_not_allowed"},
                                   {"message", req.method + " is not allowed on " + req.path}});
      } else {
        sim::reply_json(res, 404, {{"code", "not_found"}, {"message", "no such endpoint: " + req.path}});
      }
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      sim::reply_html(res, mismatch ? 405 : 404, sim::service::pages::not_found(req.path));
      return;
    }
    // A GET that no route took is treated as a page of the console, which checks the sign-in
    // itself.
    console_page(req, res);
  }

  // Returns true when it has written the reply, so handle must stop there. A delay alone returns
  // false, and the request then goes on normally. If several faults fit, the probe status goes
  // first, then the redirect loop, then the queued fault.
  bool apply_faults(const Req& req, Res& res) {
    long long slow = 0;
    std::optional<NextFault> hit;
    int probe = 0;
    bool loop = false;
    {
      // The lock covers only choosing the faults. What was chosen is copied out, so the sleep and
      // the reply below don't block other requests or the admin endpoints.
      std::lock_guard lk(faults_.mu);
      if (faults_.slow_ms > 0 && (faults_.slow_path.empty() || req.path.rfind(faults_.slow_path, 0) == 0)) {
        slow = faults_.slow_ms;
      }
      if (req.path == "/" && (req.method == "GET" || req.method == "HEAD")) {
        probe = faults_.probe_status;
        loop = faults_.probe_redirect_loop;
      }
      for (auto it = faults_.next.begin(); it != faults_.next.end(); ++it) {
        if (req.path.rfind(it->path, 0) != 0) continue;
        // Copied before the countdown, because erase destroys the entry. Leaving the loop right
        // after it matters too, as the iterator is no longer valid. With count 2, the first match
        // leaves 1 and the second removes the entry.
        hit = *it;
        if (--it->count <= 0) faults_.next.erase(it);
        break;
      }
    }
    // Comes before the other faults, so a reply can be both slow and failing.
    if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    if (probe) {
      sim::reply_text(res, probe, "simulated console failure\n");
      return true;
    }
    if (loop) {
      // Back to "/" itself, with a counter so that each hop is a new address.
      const long long n = std::atoll(query_value(req, "hop").c_str());
      redirect(res, "/?hop=" + std::to_string(n + 1));
      return true;
    }
    if (hit) {
      if (hit->retry_after) res.set_header("Retry-After", std::to_string(*hit->retry_after));
      sim::reply_json(res, hit->status, {{"code", hit->code}, {"message", "simulated fault"}});
      return true;
    }
    return false;
  }

  // ---- console site ----

  void console_page(const Req& req, Res& res) {
    auto who = auth_.console_user(cookie_of(req));
    if (!who) {
      // The target with its query is encoded as one value; otherwise an '&' in it would end the
      // next parameter early.
      redirect(res, "/login?next=" + sim::url_encode(req.target));
      return;
    }
    std::string route = req.target;
    // Replies 200 for whatever route was asked; the page builder gets the route as text.
    sim::reply_html(res, 200, sim::service::pages::console(*who, route, query_value(req, "message")));
  }

  // Every route of the service: the console site, the device approval pages, the desktop
  // sign-in API with the cores' pairing codes, downloads, the update server, and the test
  // controls under /__admin.
  void build_routes() {
    build_console_routes();
    build_device_approval_routes();
    build_sign_in_api_routes();
    build_file_routes();
    build_update_routes();
    build_admin_routes();
  }

  // The console site: its sign-in page, the entry ticket, signing out, pairing a core.
  void build_console_routes() {
    namespace pages = sim::service::pages;
    auto& r = router_;
    // Only forwards by sign-in state. Probe faults are aimed at this path and answer before the
    // route is reached.
    r.add("GET", "/", [this](const Req& req, Res& res, auto&) {
      redirect(res, auth_.console_user(cookie_of(req)) ? "/dashboard" : "/login");
    });
    r.add("GET", "/login", [](const Req& req, Res& res, auto&) {
      // "ticket" is the value /enter sends here when a ticket can't be redeemed; other error
      // values show no notice.
      std::string notice = query_value(req, "error") == "ticket" ? "进入链接已失效，请在桌面端重新打开" : "";
      sim::reply_html(res, 200, pages::login(query_value(req, "next"), notice));
    });
    r.add("GET", "/enter", [this](const Req& req, Res& res, auto&) {
      // Trades the ticket for the value of the session cookie, so the browser gets a console
      // session without using the login page.
      auto value = auth_.redeem_ticket(query_value(req, "ticket"));
      if (!value) {
        redirect(res, "/login?error=ticket");
        return;
      }
      // Max-Age is 12 hours in seconds. HttpOnly hides the cookie from page scripts, and
      // SameSite=Lax still lets it go along when a link elsewhere opens a console page.
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + *value +
                                       "; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");
      redirect(res, "/dashboard");
    });
    r.add("POST", "/logout", [this](const Req& req, Res& res, auto&) {
      // Ends the session in the store as well as in the browser, so a kept copy of the cookie
      // isn't what decides. Clearing needs the same Path as /enter used, or the browser would keep
      // the cookie.
      auth_.end_console_session(cookie_of(req));
      res.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0");
      redirect(res, "/login", 303);
    });
    r.add("POST", "/settings/desktop/pair", [this](const Req& req, Res& res, auto&) {
      if (!auth_.console_user(cookie_of(req))) {
        redirect(res, "/login", 303);
        return;
      }
      std::string code = form_value(req, "code");
      bool ok = auth_.approve_pairing_code(code, "console");
      std::string msg = ok ? "已允许这台电脑" : "没有找到这个配对码，或它已失效";
      // The outcome travels in the query, where console_page picks it up as "message". Reloading
      // that page repeats a GET and doesn't submit the code again.
      redirect(res, "/settings/desktop?message=" + sim::url_encode(msg), 303);
    });
  }

  // Approval page of the device sign-in.
  void build_device_approval_routes() {
    namespace pages = sim::service::pages;
    auto& r = router_;
    r.add("GET", "/device", [this](const Req& req, Res& res, auto&) {
      // Three ways in: a request_id, a display code that is looked up to find the id, or neither,
      // which shows the form asking for a code. If both are given, the request_id wins.
      std::string id = query_value(req, "request_id");
      if (id.empty() && req.has_param("code")) {
        auto v = auth_.find_by_display_code(query_value(req, "code"));
        if (!v) {
          sim::reply_html(res, 200, pages::device_lookup("没有找到这个核对码，或它已过期"));
          return;
        }
        id = v->request_id;
      }
      if (id.empty()) {
        sim::reply_html(res, 200, pages::device_lookup(""));
        return;
      }
      auto v = auth_.view_request(id);
      if (!v) {
        sim::reply_html(res, 404, pages::outcome("找不到登录请求", "这个链接不对，或登录请求已经不存在。", "", ""));
        return;
      }
      // Only a pending request can still be decided, so another status gets an outcome page
      // instead of the code form.
      if (v->status != "pending") {
        sim::reply_html(res, 200, pages::outcome("这个登录请求已经处理过了", "状态：" + v->status, "", ""));
        return;
      }
      sim::reply_html(res, 200, pages::device(v->request_id, v->hostname, "", v->wrong_attempts_left));
    });
    r.add("POST", "/device/approve", [this](const Req& req, Res& res, auto&) {
      std::string id = form_value(req, "request_id");
      auto d = auth_.confirm_code(id, form_value(req, "code"));
      if (d.ok) {
        sim::reply_html(res, 200, pages::outcome("已允许", "可以回到 Velmora 桌面端了。", d.callback_url,
                                                 "打开 Velmora 桌面端"));
      } else if (d.error == "wrong_code") {
        // Read again after the failed try so that the page shows the attempts left now. The
        // request may be gone by then, hence the empty host name and 0.
        auto v = auth_.view_request(id);
        sim::reply_html(res, 200, pages::device(id, v ? v->hostname : "", "核对码不对",
                                                v ? v->wrong_attempts_left : 0));
      } else if (d.error == "too_many_attempts") {
        sim::reply_html(res, 200, pages::outcome("核对码多次输错", "这次登录已取消，请在桌面端重新登录。",
                                                 d.callback_url, "回到 Velmora 桌面端"));
      } else {
        // Remaining errors, an unknown request among them, end in a 409 page that shows the error
        // code.
        sim::reply_html(res, 409, pages::outcome("这个登录请求已经处理过了", d.error, "", ""));
      }
    });
    r.add("POST", "/device/deny", [this](const Req& req, Res& res, auto&) {
      auto d = auth_.deny(form_value(req, "request_id"), "user");
      // An unknown request is a 404; other refusals mean that it can no longer be denied and give
      // 409.
      if (!d.ok && d.error == "request_not_found") {
        sim::reply_html(res, 404, pages::outcome("找不到登录请求", "登录请求已经不存在。", "", ""));
        return;
      }
      if (!d.ok) {
        sim::reply_html(res, 409, pages::outcome("这个登录请求已经处理过了", d.error, "", ""));
        return;
      }
      sim::reply_html(res, 200, pages::outcome("已拒绝", "这台电脑不会登录你的账号。", d.callback_url,
                                               "回到 Velmora 桌面端"));
    });
  }

  // Desktop sign-in API, and the pairing codes of cores (the simulated core registers its code
  // and polls its state).
  void build_sign_in_api_routes() {
    auto& r = router_;
    const std::string a = "/api/v1/desktop-auth";
    r.add("POST", a + "/start", [this](const Req& req, Res& res, auto&) {
      // These handlers only pull the body, token and address out of the request; AuthStore decides
      // the status, the body and any Retry-After, and send_api passes them on. base_of tells the
      // store which address this client uses.
      send_api(res, auth_.start(body(req), base_of(req)));
    });
    r.add("POST", a + "/poll", [this](const Req& req, Res& res, auto&) { send_api(res, auth_.poll(body(req))); });
    r.add("POST", a + "/token", [this](const Req& req, Res& res, auto&) { send_api(res, auth_.token(body(req))); });
    r.add("POST", a + "/refresh", [this](const Req& req, Res& res, auto&) {
      send_api(res, auth_.refresh(body(req)));
    });
    r.add("POST", a + "/web-session", [this](const Req& req, Res& res, auto&) {
      send_api(res, auth_.web_session(bearer_of(req), body(req), base_of(req)));
    });
    r.add("POST", a + "/revoke", [this](const Req& req, Res& res, auto&) {
      send_api(res, auth_.revoke(bearer_of(req), body(req)));
    });

    r.add("POST", "/api/v1/device-pairing/register", [this](const Req& req, Res& res, auto&) {
      send_api(res, auth_.register_pairing(body(req)));
    });
    // The pattern takes exactly one path segment, so a code containing '/' doesn't reach this
    // route.
    r.add("GET", "/api/v1/device-pairing/([^/]+)", [this](const Req&, Res& res, const std::smatch& m) {
      send_api(res, auth_.pairing_status(m[1]));
    });
  }

  // Files the console offers for download: application/octet-stream, with the file name the
  // `name` query value gives (else the path's last segment) suggested as an attachment.
  // "/files/broken" promises 4096 bytes and ends the connection after a few.
  void build_file_routes() {
    auto& r = router_;
    r.add("GET", "/files/([^/]+)", [](const Req& req, Res& res, const std::smatch& m) {
      const std::string id = m[1];
      const std::string name = req.has_param("name") ? req.get_param_value("name") : id;
      // The filename* form carries percent-encoded UTF-8, so names with Chinese characters or
      // spaces survive in the header.
      res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + sim::url_encode(name));
      if (id == "broken") {
        res.set_content_provider(4096, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The first call, at offset 0, sends the 7 bytes of "partial".
                                   // The next call comes with offset 7 and returns false, so
                                   // httplib drops the connection with 4089 promised bytes unsent.
                                   if (offset > 0) return false;
                                   sink.write("partial", 7);
                                   return true;
                                 });
        return;
      }
      sim::reply_text(res, 200, "velmora file " + id + "\n", "application/octet-stream");
    });
  }

  // Update server.
  void build_update_routes() {
    auto& r = router_;
    // The dot is escaped to match only itself. The captured segment is the channel, and base_of
    // lets the manifest refer to the address the client used.
    r.add("GET", "/desktop/([^/]+)/latest\\.json", [this](const Req& req, Res& res, const std::smatch& m) {
      auto ans = updates_.manifest(m[1], base_of(req));
      sim::reply_text(res, ans.status, ans.body, ans.content_type.c_str());
    });
    r.add("GET", "/desktop/packages/([^/]+)", [this](const Req&, Res& res, const std::smatch& m) {
      auto ans = updates_.package(m[1]);
      if (ans.drip_ms <= 0) return sim::reply_text(res, ans.status, ans.body, ans.content_type.c_str());
      // A server that keeps the download moving but never gets far: one byte at a time. It stops
      // once the client has gone.
      res.status = ans.status;
      // The provider runs after this handler has returned, so it has to share ownership of the
      // bytes; a reference to ans would be dangling by then.
      auto body = std::make_shared<std::string>(std::move(ans.body));
      res.set_content_provider(body->size(), ans.content_type,
                               [body, drip = std::chrono::milliseconds(ans.drip_ms)](size_t offset, size_t,
                                                                                     httplib::DataSink& sink) {
                                 // The first byte goes out at once and each later one waits: 1000
                                 // bytes at 100 ms take about 100 seconds.
                                 if (offset > 0) std::this_thread::sleep_for(drip);
                                 // Checked after the wait, so a client that left frees this worker
                                 // within one drip.
                                 if (!sink.is_writable()) return false;
                                 return sink.write(body->data() + offset, 1);
                               });
    });
  }

  static json body(const Req& req) {
    // A blank body becomes an empty object, so handlers can look up members right away. Valid JSON
    // that isn't an object is returned as it is.
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
    auto j = sim::parse_json(req.body);
    return j ? *j : json::object();
  }

  // A member of another type counts as missing, so a number where a text belongs gives the default
  // and not an exception.
  static std::string text_or(const json& j, const char* key, const std::string& def = "") {
    if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key];
    return def;
  }

  static void send_decision(Res& res, const sim::service::AuthStore::Decision& d) {
    if (!d.ok) {
      // An unknown request is 404; another refusal means that the request's state doesn't allow
      // the decision, which is 409.
      int status = d.error == "request_not_found" ? 404 : 409;
      sim::reply_json(res, status, {{"code", d.error}, {"request_id", d.request_id}});
      return;
    }
    // Empty texts are sent as null, so a test can tell "no code" from a code without comparing to
    // an empty string.
    sim::reply_json(res, 200, {{"request_id", d.request_id},
                               {"status", d.state},
                               {"code", d.code.empty() ? json(nullptr) : json(d.code)},
                               {"callback_url", d.callback_url.empty() ? json(nullptr) : json(d.callback_url)}});
  }

  // The test controls under /__admin.
  void build_admin_routes() {
    build_admin_state_routes();
    build_admin_auth_routes();
    build_admin_session_routes();
    build_admin_fault_routes();
    build_admin_update_routes();
  }

  // The whole state, the request log, and a reset of both.
  void build_admin_state_routes() {
    auto& r = router_;
    const std::string p = "/__admin";
    r.add("GET", p + "/state", [this](const Req&, Res& res, auto&) {
      json faults;
      {
        // The faults are copied to JSON in this scope, and the lock is released before the store
        // and the update server are asked. The counts shown are what is left, not what was first
        // set.
        std::lock_guard lk(faults_.mu);
        json next = json::array();
        for (auto& f : faults_.next) {
          next.push_back({{"status", f.status}, {"count", f.count}, {"path", f.path}, {"code", f.code},
                          {"retry_after", f.retry_after ? json(*f.retry_after) : json(nullptr)}});
        }
        faults = {{"probe_status", faults_.probe_status}, {"probe_redirect_loop", faults_.probe_redirect_loop},
                  {"slow_ms", faults_.slow_ms},
                  {"slow_path", faults_.slow_path}, {"next", next}};
      }
      json s = auth_.dump_state();
      s["faults"] = faults;
      s["updates"] = updates_.state();
      s["port"] = listener_ ? listener_->port() : 0;
      sim::reply_json(res, 200, s);
    });
    r.add("GET", p + "/requests", [this](const Req&, Res& res, auto&) {
      std::lock_guard lk(log_mu_);
      sim::reply_json(res, 200, json(log_));
    });
    r.add("POST", p + "/reset", [this](const Req&, Res& res, auto&) {
      // Sign-in state, faults and log are cleared; releases configured through /__admin/update
      // stay as they are.
      auth_.reset();
      clear_faults();
      {
        std::lock_guard lk(log_mu_);
        log_.clear();
      }
      sim::reply_json(res, 200, {{"ok", true}});
    });
    // A console address that sends the browser on to another address (a link that leaves the
    // console through a redirect).
    r.add("GET", p + "/redirect", [](const Req& req, Res& res, auto&) {
      const std::string to = query_value(req, "to");
      if (to.empty()) {
        sim::reply_text(res, 400, "to= is missing\n");
        return;
      }
      redirect(res, to);
    });
  }

  // Deciding a sign-in request as the user or the service would.
  void build_admin_auth_routes() {
    auto& r = router_;
    const std::string p = "/__admin";
    r.add("POST", p + "/auth/approve", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      std::string id = text_or(b, "request_id");
      // A display code is used only when no request_id was given. Either way approve gets the id,
      // and nobody has to type the code.
      if (id.empty() && b.contains("display_code")) {
        auto v = auth_.find_by_display_code(text_or(b, "display_code"));
        if (!v) {
          sim::reply_json(res, 404, {{"code", "request_not_found"}});
          return;
        }
        id = v->request_id;
      }
      send_decision(res, auth_.approve(id));
    });
    r.add("POST", p + "/auth/deny", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      std::string reason = text_or(b, "reason", "user");
      // Other reasons are refused here, before the request is touched, so a misspelt one can't
      // change its state.
      if (reason != "user" && reason != "too_many_attempts") {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", "reason: user or too_many_attempts"}});
        return;
      }
      send_decision(res, auth_.deny(text_or(b, "request_id"), reason));
    });
    r.add("POST", p + "/auth/expire", [this](const Req& req, Res& res, auto&) {
      send_decision(res, auth_.expire(text_or(body(req), "request_id")));
    });
    r.add("POST", p + "/auth/slow-down", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      std::optional<long long> interval;
      // A missing or non-integer interval is passed on as no value, and count falls back to 1.
      if (b.contains("interval") && b["interval"].is_number_integer()) interval = b["interval"].get<long long>();
      int count = b.contains("count") && b["count"].is_number_integer() ? b["count"].get<int>() : 1;
      bool ok = auth_.slow_down(text_or(b, "request_id"), interval, count);
      sim::reply_json(res, ok ? 200 : 404, {{"ok", ok}});
    });
  }

  // Sessions, web sessions, the tenant and the cores' pairing codes.
  void build_admin_session_routes() {
    auto& r = router_;
    const std::string p = "/__admin";
    r.add("POST", p + "/session/revoke", [this](const Req& req, Res& res, auto&) {
      // Without a session_id the store gets an empty text. The reply carries what revoke_sessions
      // returned.
      sim::reply_json(res, 200, {{"revoked", auth_.revoke_sessions(text_or(body(req), "session_id"))}});
    });
    r.add("POST", p + "/session/create", [this](const Req&, Res& res, auto&) {
      sim::reply_json(res, 200, auth_.create_session());
    });
    r.add("POST", p + "/web-session/entry-only", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      if (!b.contains("on") || !b["on"].is_boolean()) {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", "on (boolean) is required"}});
        return;
      }
      auth_.set_entry_only(b["on"]);
      sim::reply_json(res, 200, {{"entry_only", b["on"]}});
    });
    r.add("POST", p + "/session/expire-access", [this](const Req&, Res& res, auto&) {
      sim::reply_json(res, 200, {{"expired", auth_.expire_access_tokens()}});
    });
    r.add("POST", p + "/tenant", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      if (!b.contains("suspended") || !b["suspended"].is_boolean()) {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", "suspended (boolean) is required"}});
        return;
      }
      auth_.set_tenant_suspended(b["suspended"]);
      sim::reply_json(res, 200, {{"suspended", b["suspended"]}});
    });
    r.add("POST", p + "/pairings", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      std::string code = text_or(b, "user_code");
      // The state defaults to pending and is otherwise passed on without a check here, so a test
      // must spell it as the store expects.
      std::string state = text_or(b, "state", "pending");
      if (code.empty()) {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", "user_code is required"}});
        return;
      }
      auth_.add_pairing(code, state);
      sim::reply_json(res, 200, {{"user_code", code}, {"state", state}});
    });
  }

  // Faults: the console going away, probe answers, slow and failing replies.
  void build_admin_fault_routes() {
    auto& r = router_;
    const std::string p = "/__admin";
    r.add("POST", p + "/fault/console-down", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      if (!b.contains("ms") || !b["ms"].is_number_integer() || b["ms"] < 0) {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", "ms (integer) is required"}});
        return;
      }
      long long ms = b["ms"];
      sim::reply_json(res, 200, {{"down_ms", ms}});
      Listener* l = listener_;
      // go_down waits for the running handlers to end, so calling it here would make this handler
      // wait for itself. A thread of its own lets the handler return and the reply go out. It
      // copies l and ms because the handler's locals are gone by then.
      std::thread([l, ms] {
        std::this_thread::sleep_for(50ms);  // lets this reply go out first
        if (l) l->go_down(ms);
      }).detach();
    });
    r.add("POST", p + "/fault/probe", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      if (!b.contains("status") || !b["status"].is_number_integer()) {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", "status (integer, 0 clears) is required"}});
        return;
      }
      std::lock_guard lk(faults_.mu);
      // 0 switches the probe fault off, since apply_faults acts only on a nonzero status.
      faults_.probe_status = b["status"];
      sim::reply_json(res, 200, {{"probe_status", faults_.probe_status}});
    });
    r.add("POST", p + "/fault/probe-redirect-loop", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      if (!b.contains("on") || !b["on"].is_boolean()) {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", "on (boolean) is required"}});
        return;
      }
      std::lock_guard lk(faults_.mu);
      faults_.probe_redirect_loop = b["on"];
      sim::reply_json(res, 200, {{"probe_redirect_loop", faults_.probe_redirect_loop}});
    });
    r.add("POST", p + "/fault/slow", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      if (!b.contains("ms") || !b["ms"].is_number_integer() || b["ms"] < 0) {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", "ms (integer) is required"}});
        return;
      }
      std::lock_guard lk(faults_.mu);
      faults_.slow_ms = b["ms"];
      // Replaced together with the delay: a call without a path widens the delay to all paths,
      // even if an earlier call had narrowed it. An ms of 0 turns it off.
      faults_.slow_path = text_or(b, "path");
      sim::reply_json(res, 200, {{"slow_ms", faults_.slow_ms}, {"path", faults_.slow_path}});
    });
    r.add("POST", p + "/fault/next", [this](const Req& req, Res& res, auto&) {
      std::string err;
      auto f = next_fault_from_json(body(req), &err);
      if (!f) {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", err}});
        return;
      }
      std::lock_guard lk(faults_.mu);
      faults_.next.push_back(*f);
      // Counts queued entries, not requests: one fault with count 5 adds 1.
      sim::reply_json(res, 200, {{"queued", faults_.next.size()}});
    });
    r.add("POST", p + "/fault/clear", [this](const Req&, Res& res, auto&) {
      clear_faults();
      sim::reply_json(res, 200, {{"ok", true}});
    });
  }

  // The update server's releases and its key.
  void build_admin_update_routes() {
    auto& r = router_;
    const std::string p = "/__admin";
    r.add("POST", p + "/update", [this](const Req& req, Res& res, auto&) {
      json b = body(req);
      std::string channel = text_or(b, "channel", "stable");
      json patch = b;
      // The channel only selects the release to change; the other members are the changes
      // themselves, and configure reports the ones it refuses through err.
      patch.erase("channel");
      std::string err;
      if (!updates_.configure(channel, patch, &err)) {
        sim::reply_json(res, 400, {{"code", "invalid_request"}, {"message", err}});
        return;
      }
      sim::reply_json(res, 200, updates_.state());
    });
    r.add("GET", p + "/update-key", [this](const Req&, Res& res, auto&) {
      sim::reply_json(res, 200, updates_.key_info());
    });
  }

  // Clears every fault set through /__admin or the command line.
  void clear_faults() {
    // One lock for all the fields, so a request sees either the old faults or none. Faults from
    // the command line don't come back afterwards.
    std::lock_guard lk(faults_.mu);
    faults_.next.clear();
    faults_.probe_status = 0;
    faults_.probe_redirect_loop = false;
    faults_.slow_ms = 0;
    faults_.slow_path.clear();
  }

  sim::service::AuthStore auth_;
  sim::service::UpdateServer updates_;
  Faults faults_;
  sim::Router router_;
  // Not owned. Null until set_listener is called; readers handle null by using port 0 or by
  // skipping the outage.
  Listener* listener_ = nullptr;
  // Guards log_ only; faults_ carries its own mutex.
  std::mutex log_mu_;
  std::deque<json> log_;
};

// ---- start-up -------------------------------------------------------------------------------

int usage(const std::string& msg) {
  // Returns the exit status 2 so that main can print and leave in one statement. --help prints the
  // same text but ignores the result and exits with 0.
  std::fprintf(stderr,
               "service-sim: %s\n"
               "usage: service-sim [--port N] [--console-down-ms N] [--probe-status N] [--slow-ms N]\n"
               "         [--fail-next status=S[,count=N][,path=P][,code=C][,retry_after=S]]...\n"
               "         [--auth-interval S] [--auth-expires-in S] [--access-ttl S] [--auto-approve-ms N]\n"
               "         [--accept-any-pairing-code] [--tenant-suspended]\n"
               "         [--update-key FILE] [--package FILE] [--stable-version V] [--beta-version V]\n"
               "         [--update-notes TEXT] [--bad-signature] [--exit-on-eof]\n",
               msg.c_str());
  return 2;
}

// Gives no value only when the file can't be opened; an empty file gives an empty text. Binary
// mode keeps package bytes unchanged.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The folder of the running program, so the default key is found whatever the working directory
// is: "/opt/sim/service-sim" gives "/opt/sim". Falls back to "." when the link can't be read.
std::string exe_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink doesn't end its result with a zero byte, so the length has to come from n.
  std::string p(buf, static_cast<std::size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace

// Reads the options, loads the key and package, starts serving, announces the port and then stays
// in a loop. Exit status 2 means a bad option or an unreadable file, 3 means no port. SIGPIPE is
// ignored so that a client closing its connection in the middle of a reply gives a write error and
// doesn't end the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's value, so the loop doesn't read that value as an option. The next
    // argument is taken even if it starts with "--".
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    // Both limits are allowed values. *out is written only on success, so a refused number leaves
    // the default in place.
    auto number = [&](long long* out, long long lo, long long hi) {
      std::string v;
      if (!value(&v)) return false;
      auto n = sim::parse_int(v);
      if (!n || *n < lo || *n > hi) return false;
      *out = *n;
      return true;
    };
    long long n = 0;
    std::string v;
    if (a == "--port") {
      if (!number(&n, 0, 65535)) return usage("--port needs a number from 0 to 65535");
      s.port = static_cast<int>(n);
    } else if (a == "--console-down-ms") {
      if (!number(&s.console_down_ms, 0, 86400000)) return usage("--console-down-ms needs milliseconds");
    } else if (a == "--probe-status") {
      if (!number(&n, 100, 599)) return usage("--probe-status needs an HTTP status");
      s.probe_status = static_cast<int>(n);
    } else if (a == "--slow-ms") {
      if (!number(&s.slow_ms, 0, 600000)) return usage("--slow-ms needs milliseconds");
    } else if (a == "--fail-next") {
      std::string err;
      if (!value(&v)) return usage("--fail-next needs a fault");
      auto f = next_fault_from_spec(v, &err);
      if (!f) return usage("--fail-next: " + err);
      // The option may be repeated; the faults are queued in the order given.
      s.next_faults.push_back(*f);
    } else if (a == "--auth-interval") {
      if (!number(&s.auth.interval, 0, 3600)) return usage("--auth-interval needs seconds");
    } else if (a == "--auth-expires-in") {
      if (!number(&s.auth.expires_in, 0, 86400)) return usage("--auth-expires-in needs seconds");
    } else if (a == "--access-ttl") {
      if (!number(&s.auth.access_ttl, 0, 86400 * 30)) return usage("--access-ttl needs seconds");
    } else if (a == "--auto-approve-ms") {
      if (!number(&n, 0, 86400000)) return usage("--auto-approve-ms needs milliseconds");
      s.auth.auto_approve_ms = n;
    } else if (a == "--accept-any-pairing-code") {
      s.auth.accept_any_pairing_code = true;
    } else if (a == "--tenant-suspended") {
      s.auth.tenant_suspended = true;
    } else if (a == "--update-key") {
      if (!value(&v)) return usage("--update-key needs a file");
      s.update_key_path = v;
    } else if (a == "--package") {
      if (!value(&v)) return usage("--package needs a file");
      s.package_path = v;
    } else if (a == "--stable-version") {
      if (!value(&s.stable_version)) return usage("--stable-version needs a version");
    } else if (a == "--beta-version") {
      if (!value(&s.beta_version)) return usage("--beta-version needs a version");
    } else if (a == "--update-notes") {
      if (!value(&v)) return usage("--update-notes needs a text");
      s.update_notes = v;
    } else if (a == "--bad-signature") {
      s.bad_signature = true;
    } else if (a == "--exit-on-eof") {
      s.exit_on_eof = true;
    } else if (a == "--help" || a == "-h") {
      usage("the simulated web service");
      return 0;
    } else {
      return usage("unknown argument: " + a);
    }
  }

  // The update signing key: the one made at build time, unless another is given.
  std::string key_path = s.update_key_path.value_or(exe_dir() + "/update-key/velmora-update.key");
  std::optional<sim::minisign::KeyPair> key;
  // An unreadable file and one that doesn't parse both leave key empty and are handled alike
  // below.
  if (auto text = read_file(key_path)) key = sim::minisign::parse_secret_key_file(*text);
  if (!key) {
    // A key asked for by name must be used or start-up fails; signing with another one would only
    // show up later, as signatures the client rejects. A missing default key is replaced by a new
    // one for this run.
    if (s.update_key_path) {
      info("cannot read the update key " + key_path);
      return 2;
    }
    info("no update key at " + key_path + "; signing with a key made for this run");
    key = sim::minisign::generate();
  }
  std::optional<std::string> package;
  if (s.package_path) {
    package = read_file(*s.package_path);
    if (!package) {
      info("cannot read the package " + *s.package_path);
      return 2;
    }
  }

  // The order matters: the listener's factory refers to service, and the service must know the
  // listener before the first request arrives. The factory isn't called until the listener starts.
  Service service(s, *key, package);
  Listener listener([&service] { return service.make_server(); });
  service.set_listener(&listener);

  int port = 0;
  if (s.console_down_ms > 0) {
    // Down from the start: announce the port, listen only later.
    port = s.port ? s.port : pick_free_port();
    if (port <= 0) {
      info("cannot find a free port");
      return 3;
    }
    // Set before the thread starts, since bring_up takes the port from there.
    listener.set_port(port);
    long long ms = s.console_down_ms;
    // The detached thread refers to a local of main. That holds because main doesn't return after
    // this point: it loops forever or leaves through _exit.
    std::thread([&listener, ms] {
      info("console down for " + std::to_string(ms) + " ms from the start");
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      listener.bring_up();
    }).detach();
  } else {
    port = listener.start(s.port);
    if (port <= 0) {
      info("cannot listen on 127.0.0.1:" + std::to_string(s.port));
      return 3;
    }
  }
  // One line that a starting program can wait for, such as SERVICE-SIM-READY {"port":8123}. With a
  // start-time outage it appears while nothing is listening yet.
  std::string ready = "SERVICE-SIM-READY " + json{{"port", port}}.dump() + "\n";
  // Written directly and not through a buffered stream, so a reader on a pipe gets the line at
  // once.
  ssize_t w = ::write(STDOUT_FILENO, ready.data(), ready.size());
  (void)w;
  info("serving on http://127.0.0.1:" + std::to_string(port));

  if (s.exit_on_eof) {
    char buf[256];
    for (;;) {
      // What arrives is thrown away; only the end of input counts. If the starting program holds
      // the other end of the pipe, this process ends when that program does. An interrupted read
      // is tried again, and another error counts as the end.
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    info("standard input closed; exiting");
    // _exit flushes no streams, so this is done by hand. It also runs no destructors, which
    // matters because destroying the listener's still running thread would end the process with
    // std::terminate.
    std::fflush(stderr);
    ::_exit(0);
  }
  // The servers work on other threads and use locals of main, so main has to stay here until the
  // process is killed.
  for (;;) std::this_thread::sleep_for(1h);
}
