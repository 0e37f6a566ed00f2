// vmr-core: the simulated core service.
//
//   vmr-core serve --token-stdin [--api-base URL]   run as the companion runs the core
//   vmr-core --dev [--port N]                       standalone development core (token "qjw")
//
// Misbehaviour for tests is chosen through VMR_SIM_* environment variables (see README.md
// in this folder).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/sim_util.hpp"
#include "core_model.hpp"

namespace {

using namespace std::chrono_literals;
using sim::json;
using sim::core::Reply;

// ---- process-level helpers -------------------------------------------------------------------

std::unique_ptr<sim::LineLog> g_log;
// Taken by finish and never given back, so two threads that end the run at the same time cannot
// both write an EXIT line.
std::mutex g_exit_mu;

// Carries on after a partial write or an interrupted call until the whole string is out. Any other
// failure, such as a reader that closed the pipe (main ignores SIGPIPE), silently drops the rest.
void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Ends the process from whichever thread calls it. _exit neither runs destructors nor flushes
// stdio, hence the flushes below; it also means that detached threads never see the model or the
// server destroyed under them.
[[noreturn]] void finish(int code) {
  g_exit_mu.lock();  // never released: the first caller ends the process
  if (g_log) g_log->line("EXIT " + std::to_string(code));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void info(const std::string& text) { sim::log_line("[vmr-core] ", text); }

// Takes a number, or a name with or without SIG: "KILL" and "SIGKILL" mean the same. Names are
// compared as written, so "term" is unknown and, like other unknown text, gives SIGKILL.
int signal_from_text(const std::string& s) {
  if (auto n = sim::parse_int(s)) return static_cast<int>(*n);
  std::string name = s.rfind("SIG", 0) == 0 ? s.substr(3) : s;
  static const std::pair<const char*, int> names[] = {
      {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"SEGV", SIGSEGV}, {"ABRT", SIGABRT},
      {"INT", SIGINT},   {"HUP", SIGHUP},   {"BUS", SIGBUS},   {"FPE", SIGFPE}};
  for (auto& [n, v] : names) {
    if (name == n) return v;
  }
  return SIGKILL;
}

// ---- the environment-driven misbehaviour ----------------------------------------------------

struct Faults {
  bool no_ready = false;
  long long ready_delay_ms = 0;
  // Changes the token in the normal ready line and also the one the server demands, since main
  // copies it over its own.
  std::optional<std::string> ready_token;
  std::optional<std::string> ready_line;
  // Wins over ready_line, which in turn wins over the normal ready line.
  std::optional<std::string> ready_lines;
  // exit_code and kill_signal matter only when this is set, because schedule_exit returns at once
  // without it.
  std::optional<long long> exit_after_ms;
  int exit_code = 1;
  std::optional<int> kill_signal;
  // The number of requests let through before the rest hang. 0 is a real value that hangs the
  // first request; an empty optional turns the fault off.
  std::optional<long long> hang_after;
  long long slow_ms = 0;
  // Answers /v1/ requests other than shutdown once their token is accepted. It is tried before
  // non_json, and non_json before oversize_bytes.
  std::optional<int> error_status;
  bool non_json = false;
  std::optional<long long> oversize_bytes;
  bool stdout_garbage = false;
  std::optional<long long> stderr_bytes;
  bool ignore_stdin = false;
  bool ignore_shutdown = false;
  std::optional<std::string> pipe_holder;  // "group" or "session"
  long long pipe_holder_ms = 60000;
  bool stderr_flood = false;

  // Flags treat unset, empty and "0" as off. A malformed number is reported by env_int and then
  // counts as unset, so the default applies.
  static Faults from_env() {
    Faults f;
    f.no_ready = sim::env_flag("VMR_SIM_NO_READY");
    f.ready_delay_ms = sim::env_int("VMR_SIM_READY_DELAY_MS").value_or(0);
    f.ready_token = sim::env("VMR_SIM_READY_TOKEN");
    f.ready_line = sim::env("VMR_SIM_READY_LINE");
    f.ready_lines = sim::env("VMR_SIM_READY_LINES");
    f.exit_after_ms = sim::env_int("VMR_SIM_EXIT_AFTER_MS");
    f.exit_code = static_cast<int>(sim::env_int("VMR_SIM_EXIT_CODE").value_or(1));
    if (auto s = sim::env("VMR_SIM_KILL_SIGNAL"); s && !s->empty()) f.kill_signal = signal_from_text(*s);
    f.hang_after = sim::env_int("VMR_SIM_HANG_AFTER");
    f.slow_ms = sim::env_int("VMR_SIM_SLOW_MS").value_or(0);
    if (auto s = sim::env_int("VMR_SIM_ERROR_STATUS")) f.error_status = static_cast<int>(*s);
    f.non_json = sim::env_flag("VMR_SIM_NON_JSON");
    f.oversize_bytes = sim::env_int("VMR_SIM_OVERSIZE_BYTES");
    f.stdout_garbage = sim::env_flag("VMR_SIM_STDOUT_GARBAGE");
    f.stderr_bytes = sim::env_int("VMR_SIM_STDERR_BYTES");
    f.ignore_stdin = sim::env_flag("VMR_SIM_IGNORE_STDIN");
    f.ignore_shutdown = sim::env_flag("VMR_SIM_IGNORE_SHUTDOWN");
    if (auto h = sim::env("VMR_SIM_PIPE_HOLDER"); h && !h->empty()) f.pipe_holder = *h;
    f.pipe_holder_ms = sim::env_int("VMR_SIM_PIPE_HOLDER_MS").value_or(60000);
    f.stderr_flood = sim::env_flag("VMR_SIM_STDERR_FLOOD");
    return f;
  }
};

// ---- HTTP side --------------------------------------------------------------------------------

void send(httplib::Response& res, Reply r) {
  // A reply takes one of three forms: raw bytes, a bare status, or JSON. raw is looked at first
  // and wins if no_body is set as well.
  res.status = r.status;
  if (r.raw) {
    // The content provider runs after send has returned, so the bytes sit in a shared_ptr of which
    // the lambda keeps a copy.
    auto data = std::make_shared<std::string>(std::move(*r.raw));
    if (r.chunked) {
      res.set_chunked_content_provider(
          r.content_type, [data](size_t offset, httplib::DataSink& sink) {
            // The library calls this again with a growing offset. 150000 bytes go out as 65536,
            // 65536 and 18928 if each piece is taken whole, and the call after that ends the
            // chunked body.
            if (offset >= data->size()) {
              sink.done();
              return true;
            }
            size_t n = std::min<size_t>(65536, data->size() - offset);
            return sink.write(data->data() + offset, n);
          });
    } else {
      res.set_content(*data, r.content_type.c_str());
    }
  } else if (!r.no_body) {
    sim::reply_json(res, r.status, r.body);
  }
}

class CoreServer {
 public:
  // The model is held by reference and must outlive the server, while the faults are copied. The
  // callbacks below capture this, so the object has to stay where it was built.
  CoreServer(sim::core::Model& model, const Faults& faults, std::string token, bool dev)
      : model_(model), faults_(faults), token_(std::move(token)), dev_(dev) {
    // A hung request never gives its worker back, so each one leaves one fewer of the 32 for other
    // connections. The library takes ownership of the pool.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Replies go out at once: on a kept-alive connection, Nagle's algorithm would hold a small
    // reply back until the client's delayed acknowledgement arrives.
    svr_.set_tcp_nodelay(true);
    // A client that polls keeps its connection for many requests (the library's own limit of
    // five requests per connection would make it reconnect every few polls); a connection idle
    // for 10 s is closed.
    svr_.set_keep_alive_max_count(1000);
    svr_.set_keep_alive_timeout(10);
    build_routes();
    sim::route_everything(svr_, [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    });
    // Called once a reply has been written out: the reply to a shutdown request is the last.
    svr_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      // The logger sees other replies too. A shutdown with a wrong token has status 401, a
      // preflight for the same path has another method, and an ignored shutdown leaves the flag
      // false; none of them ends the process.
      if (res.status == 204 && req.method == "POST" && req.path == "/v1/shutdown" && exit_after_reply_.load())
        finish(0);
    });
    // An exception thrown by a route becomes a JSON error in the same form as the other failures.
    svr_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      send(res, sim::core::error_reply(500, "internal", "内部错误"));
    });
  }

  // Returns the port in use, or a negative number on failure. Port 0 asks the system for a free
  // port, so callers must use the result and not their argument. Call it before run, which blocks
  // while it serves.
  int bind(int port) {
    if (port == 0) return svr_.bind_to_any_port("127.0.0.1");
    return svr_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  void run() { svr_.listen_after_bind(); }

 private:
  void build_routes() {
    // m names the model itself and nothing in this function's frame, so the stored handlers can
    // still use it after build_routes has returned.
    auto& m = model_;
    auto body_of = [](const httplib::Request& req) { return parsed_body(req); };
    (void)body_of;
    r_.add("GET", "/v1/status", [&m](auto&, auto& res, auto&) { send(res, m.status()); });
    r_.add("GET", "/v1/tasks", [&m](auto&, auto& res, auto&) { send(res, m.tasks()); });
    // The query value is passed on as text, or as nullopt when it is absent; it is not checked
    // here.
    r_.add("GET", "/v1/results", [&m](const httplib::Request& req, auto& res, auto&) {
      send(res, m.results(param(req, "days")));
    });
    r_.add("GET", "/v1/accounts", [&m](auto&, auto& res, auto&) { send(res, m.accounts()); });
    r_.add("GET", "/v1/events/recent", [&m](const httplib::Request& req, auto& res, auto&) {
      send(res, m.events_recent(param(req, "limit")));
    });
    r_.add("POST", "/v1/pause", [&m](auto&, auto& res, auto&) { send(res, m.pause(true)); });
    r_.add("POST", "/v1/resume", [&m](auto&, auto& res, auto&) { send(res, m.pause(false)); });
    r_.add("POST", "/v1/shutdown", [this](auto&, auto& res, auto&) {
      // The 204 is set before the ignore check, so the client gets the same answer whether or not
      // the process is going to end.
      send(res, Reply::none(204));
      if (faults_.ignore_shutdown) {
        info("shutdown asked; ignoring it (VMR_SIM_IGNORE_SHUTDOWN)");
        return;
      }
      info("shutdown asked");
      // The process ends as soon as this reply has been written (see the logger set up in the
      // constructor); should writing it fail, it ends anyway 5 s later.
      exit_after_reply_.store(true);
      std::thread([] {
        std::this_thread::sleep_for(5s);
        finish(0);
      }).detach();
    });
    r_.add("GET", "/v1/pair", [&m](auto&, auto& res, auto&) { send(res, m.pair_get()); });
    r_.add("POST", "/v1/pair/start", [&m](const httplib::Request& req, auto& res, auto&) {
      send(res, m.pair_start(*parsed_body(req)));
    });
    r_.add("POST", "/v1/pair/cancel", [&m](auto&, auto& res, auto&) { send(res, m.pair_cancel()); });
    r_.add("POST", "/v1/unpair", [&m](const httplib::Request& req, auto& res, auto&) {
      send(res, m.unpair(*parsed_body(req)));
    });
    // The group takes exactly one non-empty path segment: for /v1/accounts/abc/login, mt[1] is
    // "abc".
    r_.add("POST", "/v1/accounts/([^/]+)/login", [&m](const httplib::Request& req, auto& res, const std::smatch& mt) {
      send(res, m.account_login(mt[1], *parsed_body(req)));
    });
    r_.add("GET", "/v1/accounts/([^/]+)/login-status", [&m](auto&, auto& res, const std::smatch& mt) {
      send(res, m.account_login_status(mt[1]));
    });
    r_.add("POST", "/v1/accounts/([^/]+)/login/cancel", [&m](auto&, auto& res, const std::smatch& mt) {
      send(res, m.account_login_cancel(mt[1]));
    });
    r_.add("POST", "/v1/accounts/([^/]+)/recheck", [&m](auto&, auto& res, const std::smatch& mt) {
      send(res, m.account_recheck(mt[1]));
    });
    r_.add("DELETE", "/v1/accounts/([^/]+)/local-login", [&m](auto&, auto& res, const std::smatch& mt) {
      send(res, m.account_remove_local_login(mt[1]));
    });
    r_.add("POST", "/v1/jobs/([^/]+)/focus", [&m](auto&, auto& res, const std::smatch& mt) {
      send(res, m.job_focus(mt[1]));
    });
    r_.add("GET", "/v1/settings", [&m](auto&, auto& res, auto&) { send(res, m.settings_get()); });
    r_.add("PUT", "/v1/settings", [&m](const httplib::Request& req, auto& res, auto&) {
      send(res, m.settings_put(*parsed_body(req)));
    });
    r_.add("POST", "/v1/reference/fetch", [&m](const httplib::Request& req, auto& res, auto&) {
      send(res, m.reference_fetch(*parsed_body(req)));
    });
    r_.add("GET", "/v1/reference/fetch/([^/]+)", [&m](auto&, auto& res, const std::smatch& mt) {
      send(res, m.reference_status(mt[1]));
    });
    r_.add("DELETE", "/v1/reference/fetch/([^/]+)", [&m](auto&, auto& res, const std::smatch& mt) {
      send(res, m.reference_cancel(mt[1]));
    });
    // Groups count from the left: mt[1] is the fetch and mt[2] the image.
    r_.add("GET", "/v1/reference/fetch/([^/]+)/images/([^/]+)", [&m](auto&, auto& res, const std::smatch& mt) {
      send(res, m.reference_image(mt[1], mt[2]));
    });
    r_.add("POST", "/v1/diagnostics", [&m](auto&, auto& res, auto&) { send(res, m.diagnostics()); });
    r_.add("POST", "/v1/self-test", [&m](auto&, auto& res, auto&) { send(res, m.self_test()); });
    // The /__sim/ routes let a test steer the model. They need the token like the others, but they
    // lie outside /v1/, so the simulated error replies do not block them; a hang or a delay still
    // does.
    r_.add("POST", "/__sim/event", [&m](const httplib::Request& req, auto& res, auto&) {
      send(res, m.sim_event(*parsed_body(req)));
    });
    r_.add("POST", "/__sim/state", [&m](const httplib::Request& req, auto& res, auto&) {
      send(res, m.sim_state(*parsed_body(req)));
    });
    r_.add("POST", "/__sim/pair", [&m](const httplib::Request& req, auto& res, auto&) {
      send(res, m.sim_pair(*parsed_body(req)));
    });
  }

  // Keeps an absent parameter apart from an empty one: "?days=" gives an empty string, no days at
  // all gives nullopt.
  static std::optional<std::string> param(const httplib::Request& req, const char* key) {
    if (!req.has_param(key)) return std::nullopt;
    return req.get_param_value(key);
  }

  // The request body as JSON: an absent or blank body is an empty object; the caller has
  // already refused a body that does not parse.
  static std::optional<json> parsed_body(const httplib::Request& req) {
    // A value is returned on every path, which is why the routes dereference the result without a
    // check.
    if (is_blank(req.body)) return json::object();
    auto j = sim::parse_json(req.body);
    return j ? *j : json::object();
  }

  static bool is_blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
  }

  static bool is_loopback_origin(const std::string& origin) {
    for (const char* p : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
      std::string pre = p;
      // The colon belongs to the prefix test: a port may follow the host, but a longer host name
      // that merely begins with localhost does not match.
      if (origin == pre || (origin.rfind(pre + ":", 0) == 0)) return true;
    }
    return false;
  }

  // A request goes through fixed stages until one of them answers: log, count, delay, development
  // preflight, token, simulated failures, body check, route. Moving a stage changes what tests
  // see; as it stands, a wrong token gives 401 even while an error status is simulated.
  void handle(const httplib::Request& req, httplib::Response& res) {
    // Written before any hang or delay, so the log also names requests that never get a reply.
    if (g_log) g_log->line(req.method + " " + req.target);
    // With VMR_SIM_LOG_BODIES=1 a request's body follows its line (line breaks escaped).
    if (g_log && log_bodies_ && !req.body.empty()) {
      std::string one_line;
      for (char c : req.body) one_line += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
      g_log->line("BODY " + one_line);
    }
    // Each thread gets its own number from the atomic counter. Requests refused later count too.
    // With hang_after 3, requests 1 to 3 go on and the fourth hangs.
    long long n = ++answered_;
    if (faults_.hang_after && n > *faults_.hang_after) {
      // Keeps the connection open and never answers.
      for (;;) std::this_thread::sleep_for(1h);
    }
    if (faults_.slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults_.slow_ms));

    if (dev_) {
      // The local pages opened in a browser during development call this core from their
      // development server, another loopback origin.
      std::string origin = req.get_header_value("Origin");
      if (!origin.empty() && is_loopback_origin(origin)) {
        // Set before the token check, so that the page can read a 401 reply as well. Vary tells
        // caches that the reply depends on the Origin header.
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
        // Browsers send a preflight without the Authorization header, so it has to be answered
        // before the token is checked.
        if (req.method == "OPTIONS") {
          res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
          res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
          res.set_header("Access-Control-Max-Age", "600");
          res.status = 204;
          return;
        }
      }
    }

    if (req.get_header_value("Authorization") != "Bearer " + token_) {
      res.set_header("WWW-Authenticate", "Bearer");
      send(res, sim::core::error_reply(401, "unauthorized", "缺少或错误的访问令牌"));
      return;
    }

    const bool api = req.path.rfind("/v1/", 0) == 0;
    // Shutdown is left out, so a core that simulates failures can still be ended through its API.
    if (api && req.path != "/v1/shutdown") {
      if (faults_.error_status) {
        int st = *faults_.error_status;
        std::optional<long long> retry;
        // Only these two statuses carry a retry value; the others pass none.
        if (st == 429 || st == 503) retry = 1;
        send(res, sim::core::error_reply(st, "simulated_error", "模拟的错误回复", retry));
        return;
      }
      if (faults_.non_json) {
        sim::reply_text(res, 200, "<html>this is not JSON</html>", "text/html");
        return;
      }
      if (faults_.oversize_bytes) {
        // At least 2 bytes, because the first and the last become the quotes of a JSON string: 5
        // gives three x between quotes, 0 or a negative number gives an empty string. The reply is
        // valid JSON and stands out only by its size.
        std::size_t total = static_cast<std::size_t>(std::max<long long>(2, *faults_.oversize_bytes));
        std::string body(total, 'x');
        body.front() = '"';
        body.back() = '"';
        res.status = 200;
        res.set_content(std::move(body), "application/json");
        return;
      }
    }

    // The routes depend on this check, since parsed_body silently turns text it cannot parse into
    // an empty object. A blank body passes and becomes an empty object there. An array such as [1]
    // parses but is refused, so the model is handed objects only.
    if ((req.method == "POST" || req.method == "PUT" || req.method == "DELETE" ||
         req.method == "PATCH") &&
        !is_blank(req.body)) {
      auto body = sim::parse_json(req.body);
      if (!body) {
        send(res, sim::core::error_reply(400, "invalid_json", "请求内容不是有效的 JSON"));
        return;
      }
      if (!body->is_object()) {
        send(res, sim::core::error_reply(400, "invalid_argument", "请求内容必须是 JSON 对象"));
        return;
      }
    }

    bool mismatch = false;
    if (r_.dispatch(req, res, &mismatch)) return;
    // POST /v1/status ends here with 405, while a path no route knows gets 404.
    if (mismatch) {
      send(res, sim::core::error_reply(405, "method_not_allowed",
                                       "这个接口不支持 " + req.method + " 请求"));
    } else {
      send(res, sim::core::error_reply(404, "not_found", "没有这个接口：" + req.method + " " + req.path));
    }
  }

  sim::core::Model& model_;
  Faults faults_;
  std::string token_;
  bool dev_;
  sim::Router r_;
  httplib::Server svr_;
  // Atomic because the worker threads count at the same time.
  std::atomic<long long> answered_{0};
  std::atomic<bool> exit_after_reply_{false};  // a shutdown was asked: its reply is the last
  const bool log_bodies_ = sim::env_flag("VMR_SIM_LOG_BODIES");
};

// ---- the pairing link to the web service ----------------------------------------------------

void pairing_poller(sim::core::Model& model, std::string api_base, std::string hostname, long long ttl) {
  // The web service origin: the API base without a trailing "/api/v1" or "/".
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  // A base ending in /api/v1/ has already lost its last slash here, so the seven characters can be
  // cut. The request paths below start with /api/v1 themselves and would otherwise repeat it.
  const std::string suffix = "/api/v1";
  if (api_base.size() >= suffix.size() &&
      api_base.compare(api_base.size() - suffix.size(), suffix.size(), suffix) == 0) {
    api_base.resize(api_base.size() - suffix.size());
  }
  httplib::Client cli(api_base);
  // Limits how long a web service that does not answer can hold up the loop: 2 s to connect and 5
  // s to wait for data.
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(5, 0);
  // The last code the web service accepted. A different code from the model is registered first;
  // an unchanged one goes straight to the state query.
  std::string registered;
  bool warned = false;
  for (;;) {
    std::this_thread::sleep_for(1s);
    auto code = model.pending_pair_code();
    if (!code) continue;
    if (registered != *code) {
      json body = {{"user_code", *code}, {"device_name", hostname}, {"expires_in", ttl}};
      auto r = cli.Post("/api/v1/device-pairing/register", sim::dump(body), "application/json");
      // r is empty when no reply came at all. The attempt is repeated about every second but
      // reported once; a success clears warned, so a later failure is reported again.
      if (!r || r->status >= 400) {
        if (!warned) info("cannot reach the web service at " + api_base + " to register the pairing code");
        warned = true;
        continue;
      }
      registered = *code;
      warned = false;
    }
    auto r = cli.Get(("/api/v1/device-pairing/" + sim::url_encode(*code)).c_str());
    if (!r || r->status != 200) continue;
    auto j = sim::parse_json(r->body);
    // The object check has to come first, since indexing another JSON type with a key throws. A
    // missing state is added as null, which is not a string, so that reply is skipped too.
    if (!j || !j->is_object() || !(*j)["state"].is_string()) continue;
    std::string st = (*j)["state"];
    // With another state the loop simply asks again a second later. The thread also goes on after
    // a decision, and queries again for as long as the model reports a pending code.
    if (st == "approved" || st == "denied" || st == "expired") {
      info("pairing " + st + " by the web service");
      model.pair_decided(*code, st, *j);
    }
  }
}

// ---- start-up -------------------------------------------------------------------------------

std::string default_diag_dir() {
  // The explicit setting wins and is used without checking that it exists. Next come an existing
  // Downloads directory under HOME, then TMPDIR, then /tmp. Empty variables count as unset.
  if (auto d = sim::env("VMR_SIM_DIAG_DIR"); d && !d->empty()) return *d;
  struct stat st {};
  if (auto h = sim::env("HOME"); h && !h->empty()) {
    std::string dl = *h + "/Downloads";
    if (::stat(dl.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dl;
  }
  if (auto t = sim::env("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

std::string hostname() {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so a name that is cut
  // short is still terminated. A failure or an empty name gives the fallback text.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "这台电脑";
  return buf;
}

// Returns exit status 2 so that main can print and return in one statement; --help drops the
// result and returns 0.
int usage(const char* msg) {
  std::fprintf(stderr,
               "vmr-core: %s\n"
               "usage: vmr-core serve --token-stdin [--api-base URL]\n"
               "       vmr-core --dev [--port N]\n",
               msg);
  return 2;
}

// Reads the first line of standard input, byte by byte so nothing after it is consumed.
std::optional<std::string> read_token_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or an error also ends the line, so text without a final newline is still used.
    // A lone newline gives an empty string, which main then rejects as JSON.
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
    // Bounds the memory used when a sender never ends its line.
    if (line.size() > 65536) return std::nullopt;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

// Starts a process that keeps our standard streams open and does nothing else, the way a
// browser the core started would: "group" stays in our process group, "session" leaves it
// (a session of its own). It ends by itself after `life_ms`, so a test run never leaves one
// for long.
void start_pipe_holder(const std::string& mode, long long life_ms) {
  // Text other than "session" is treated as "group".
  const bool own_session = mode == "session";
  const pid_t pid = ::fork();
  if (pid < 0) {
    info("cannot start the pipe holder: " + std::string(std::strerror(errno)));
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: this process has one thread.
    if (own_session) (void)::setsid();
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep stores the remaining time back in left, so
    // an interruption does not lengthen the wait.
    timespec left{static_cast<time_t>(life_ms / 1000), static_cast<long>(life_ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  // Only the parent gets here, as the child ends in _exit. The logged process id lets a test find
  // the holder.
  g_log->line("HOLDER " + std::to_string(pid) + " " + (own_session ? "session" : "group"));
}

// Writes to standard error as fast as the reader takes it, for ever; every 4 MiB the total
// goes to the request log ("STDERR-FLOOD <bytes>").
void flood_stderr() {
  std::string chunk;
  while (chunk.size() < 65536) chunk += "[vmr-core] flood line for the standard error log\n";
  unsigned long long total = 0, next_note = 4ull << 20;
  for (;;) {
    const ssize_t n = ::write(STDERR_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Ends the flood once the reader has closed its side.
    if (n <= 0) return;
    total += static_cast<unsigned long long>(n);
    // One write adds at most about 64 KiB, so total cannot pass two 4 MiB marks in one step and a
    // plain if is enough.
    if (total >= next_note) {
      g_log->line("STDERR-FLOOD " + std::to_string(total));
      next_note += 4ull << 20;
    }
  }
}

std::string substitute_port(std::string text, int port) {
  const std::string key = "{port}";
  // The search resumes at the inserted number, which holds no brace, so the loop ends. With port
  // 8080, "a{port}b{port}" becomes "a8080b8080".
  for (std::size_t p = text.find(key); p != std::string::npos; p = text.find(key, p)) {
    text.replace(p, key.size(), std::to_string(port));
  }
  return text;
}

void print_ready(const Faults& f, int port) {
  if (f.ready_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.ready_delay_ms));
  if (f.ready_lines) {
    std::string all = *f.ready_lines;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      // The separator is a backslash and the letter n, two characters, not a real line break. The
      // value a\nb gives two lines, and a separator at the very end adds an empty line.
      std::size_t sep = all.find("\\n", pos);
      out += substitute_port(all.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos), port);
      out += "\n";
      if (sep == std::string::npos) break;
      pos = sep + 2;
    }
    write_all(STDOUT_FILENO, out);
  } else if (f.ready_line) {
    write_all(STDOUT_FILENO, substitute_port(*f.ready_line, port) + "\n");
  } else {
    // ordered_json keeps the keys in the order they are added. With port 8080 and no token
    // override the line is VMR-CORE-READY {"port":8080,"event":"ready"}.
    nlohmann::ordered_json j = {{"port", port}};
    if (f.ready_token) j["token"] = *f.ready_token;
    j["event"] = "ready";
    write_all(STDOUT_FILENO, "VMR-CORE-READY " + j.dump() + "\n");
  }
}

// The run's planned end: N ms after the ready line, so that a slow start (a loaded machine,
// a sanitizer build) still gives a run that was ready before it ended.
void schedule_exit(const Faults& f) {
  if (!f.exit_after_ms) return;
  // The values are copied because f belongs to the calling thread, which may have ended before the
  // time is up.
  const long long ms = *f.exit_after_ms;
  const std::optional<int> sig = f.kill_signal;
  const int code = f.exit_code;
  std::thread([ms, sig, code] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // The default action is restored before the signal is sent, since an ignored one, as SIGPIPE
    // is here, would not end the process.
    if (sig) {
      ::signal(*sig, SIG_DFL);
      ::kill(::getpid(), *sig);
      // Leaves the signal time to act. If the process survives it, finish ends the run with the
      // exit code instead.
      std::this_thread::sleep_for(1s);
    }
    finish(code);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);

  bool serve = false, token_stdin = false, dev = false;
  std::optional<std::string> api_base;
  std::optional<int> port;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "serve") serve = true;
    else if (a == "--token-stdin") token_stdin = true;
    else if (a == "--dev") dev = true;
    else if (a == "--api-base" && i + 1 < argc) api_base = argv[++i];
    else if (a == "--port" && i + 1 < argc) {
      auto p = sim::parse_int(argv[++i]);
      // 0 is allowed and means a free port chosen by the system.
      if (!p || *p < 0 || *p > 65535) return usage("--port needs a number from 0 to 65535");
      port = static_cast<int>(*p);
    } else if (a == "--help" || a == "-h") {
      usage("the simulated core service");
      return 0;
    } else {
      return usage(("unknown argument: " + a).c_str());
    }
  }
  // True when both modes were given and also when neither was.
  if (dev == serve) return usage("give either serve or --dev");
  if (serve && !token_stdin) return usage("serve needs --token-stdin");

  // Created even without a log path; the object then drops its lines, so the code below can use
  // g_log without a check. This must stay ahead of the first log line and of the threads.
  g_log = std::make_unique<sim::LineLog>(sim::env("VMR_SIM_REQUEST_LOG"));
  {
    std::string args;
    for (int i = 0; i < argc; ++i) args += (i ? " " : "") + std::string(argv[i]);
    // The version the companion hands over in the environment, so tests can check it.
    if (auto v = sim::env("VMR_APP_VERSION")) args += " VMR_APP_VERSION=" + *v;
    g_log->line("START " + std::to_string(::getpid()) + " " + args);
  }
  const Faults faults = Faults::from_env();

  // Written before the token is read and the ready line printed, so a reader that does not empty
  // the pipe can hold up the start here. Lines are 50 bytes and the last one is cut: 120 bytes
  // give 50, 50 and 20.
  if (faults.stderr_bytes && *faults.stderr_bytes > 0) {
    std::string chunk;
    long long left = *faults.stderr_bytes;
    while (left > 0) {
      std::string line = "[vmr-core] filler line for the standard error log\n";
      if (static_cast<long long>(line.size()) > left) line.resize(static_cast<std::size_t>(left));
      chunk += line;
      left -= static_cast<long long>(line.size());
      if (chunk.size() >= 65536 || left == 0) {
        write_all(STDERR_FILENO, chunk);
        chunk.clear();
      }
    }
  }

  // Must stay ahead of the threads started below: a fork copies only the calling thread, and a
  // lock held by another would stay locked in the child.
  if (faults.pipe_holder) start_pipe_holder(*faults.pipe_holder, faults.pipe_holder_ms);

  std::string token = "qjw";
  if (serve) {
    // Only the first line is consumed. Standard input stays open and is watched at the end of
    // main.
    auto line = read_token_line();
    if (!line) {
      info("no token on standard input");
      finish(2);
    }
    auto j = sim::parse_json(*line);
    if (!j || !j->is_object() || !j->contains("token") || !(*j)["token"].is_string()) {
      info("the first line of standard input is not {\"token\":\"...\"}");
      finish(2);
    }
    token = (*j)["token"].get<std::string>();
    // Logged before ready_token can replace it, so the line describes the token that really came
    // in.
    g_log->line("TOKEN " + sim::token_log_text(token));
  }
  if (faults.ready_token) token = *faults.ready_token;

  sim::core::Options opts;
  opts.app_version = sim::env("VMR_APP_VERSION").value_or("");
  opts.api_base = api_base;
  opts.start_state = sim::env("VMR_SIM_STATE").value_or("online");
  {
    static const char* known[] = {"connecting", "online",  "offline", "paused",   "update_required",
                                  "stopping",   "revoked", "unpaired", "pairing"};
    if (std::find(std::begin(known), std::end(known), opts.start_state) == std::end(known)) {
      info("ignoring VMR_SIM_STATE=" + opts.start_state + ": not a state of the core");
      opts.start_state = "online";
    }
  }
  opts.unpaired = sim::env_flag("VMR_SIM_UNPAIRED");
  // Runs after the check above, so an unknown state counts as online and becomes unpaired. An
  // explicit state other than online is kept even with VMR_SIM_UNPAIRED set.
  if (opts.unpaired && opts.start_state == "online") opts.start_state = "unpaired";
  if (auto t = sim::env("VMR_SIM_TRAY"); t && !t->empty()) opts.tray = *t;
  opts.diag_dir = default_diag_dir();
  opts.login_ms = sim::env_int("VMR_SIM_LOGIN_MS").value_or(4000);
  opts.login_result = sim::env("VMR_SIM_LOGIN_RESULT").value_or("ok");
  opts.pair_ttl_s = sim::env_int("VMR_SIM_PAIR_TTL_S").value_or(600);
  opts.pair_approve_after_ms = sim::env_int("VMR_SIM_PAIR_APPROVE_AFTER_MS");
  if (auto e = sim::env("VMR_SIM_PAIR_ERROR"); e && !e->empty()) opts.pair_error = *e;
  opts.event_every_ms = sim::env_int("VMR_SIM_EVENT_EVERY_MS");
  opts.image_bytes = sim::env_int("VMR_SIM_IMAGE_BYTES");
  opts.image_chunked = sim::env_flag("VMR_SIM_IMAGE_CHUNKED");
  opts.fetch_ms = sim::env_int("VMR_SIM_FETCH_MS").value_or(1500);
  opts.hostname = hostname();
  // The model and the server live in main's frame while detached threads use them, so main must
  // not return from here on; the ways out below go through finish.
  sim::core::Model model(opts);

  CoreServer server(model, faults, token, dev);
  // A development run has a fixed default port, while serve takes a free one and announces it in
  // the ready line. --port overrides either.
  const int bound = server.bind(dev ? port.value_or(47821) : port.value_or(0));
  if (bound <= 0) {
    info("cannot listen on 127.0.0.1" + (port ? ":" + std::to_string(*port) : std::string()));
    finish(3);
  }
  // Listening starts only after bind has succeeded, so the number printed in the ready line is the
  // port really held.
  std::thread([&server] { server.run(); }).detach();
  info("listening on http://127.0.0.1:" + std::to_string(bound) +
       (dev ? " (development core, bearer token qjw)" : ""));

  if (faults.stderr_flood) std::thread(flood_stderr).detach();

  if (api_base) {
    // std::thread copies its arguments; std::ref makes the poller work on this model instead of a
    // copy.
    std::thread(pairing_poller, std::ref(model), *api_base, opts.hostname, opts.pair_ttl_s).detach();
  }

  // A thread of its own keeps a ready delay from stopping main noticing that standard input
  // closed. The exit clock starts after the ready line and must be set before the garbage loop,
  // which may never end.
  std::thread([faults, bound] {
    if (!faults.no_ready) print_ready(faults, bound);
    schedule_exit(faults);
    if (faults.stdout_garbage) {
      std::string junk(4096, '#');
      // Every seventh character becomes a letter: a at 0, h at 7, o at 14, v at 21, then c at 28.
      // There is no newline in it, so a reader that waits for a full line never gets one.
      for (std::size_t i = 0; i < junk.size(); i += 7) junk[i] = static_cast<char>('a' + i % 26);
      for (;;) {
        ssize_t n = ::write(STDOUT_FILENO, junk.data(), junk.size());
        if (n < 0 && errno != EINTR) break;
        std::this_thread::sleep_for(10ms);
      }
    }
  }).detach();

  if (serve && !faults.ignore_stdin) {
    // The companion keeps our standard input open while we are wanted.
    char buf[4096];
    for (;;) {
      // Whatever follows the token line is read and dropped, so the sender is not blocked by a
      // full pipe. A read error counts as closed, just like end of input.
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    info("standard input closed; exiting");
    finish(0);
  }
  // Development runs, and serve runs that ignore standard input, wait here until another thread or
  // a signal ends the process.
  for (;;) std::this_thread::sleep_for(1h);
}
