// The behaviours of the simulated core that the companion's tests rely on: the process
// protocol (token on standard input, ready line, end on EOF), the bearer check, the
// VMR_SIM_* steering and the error answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/sim_util.hpp"
#include "sim_process.hpp"

using json = nlohmann::json;
using namespace std::chrono_literals;
using simtest::Child;

namespace {

// Long enough that a 63-character prefix can serve as a near miss, and distinctive enough to
// search for in logs and exported files.
const std::string kToken(64, 'a');

// How long the companion's supervisor waits for the ready line. A core that answers later is
// restarted, so this is the one limit the simulator has to meet; how fast it starts is a speed
// figure, not a pass/fail check of a shared, loaded machine.
constexpr auto kReadyLimit = 45s;

std::string temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vmr-core-test-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string("/tmp");
}

// A file that cannot be opened gives an empty string, so the caller's content checks fail rather
// than this helper.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts vmr-core as the companion does and hands over the token.
std::unique_ptr<Child> start_core(const std::map<std::string, std::string>& env = {},
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"serve", "--token-stdin"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto c = std::make_unique<Child>(VMR_CORE_BIN, args, env);
  // The token travels as one JSON line, and standard input stays open afterwards because closing
  // it is the signal to end.
  c->write_stdin("{\"token\":\"" + kToken + "\"}\n");
  return c;
}

// Parses "VMR-CORE-READY {json}" and gives the JSON.
std::optional<json> ready_json(const std::string& line) {
  // The trailing space is part of the prefix, so a bare "VMR-CORE-READY" is not taken as a ready
  // line. Bad JSON after it gives nullopt too, since parsing is told not to throw.
  const std::string prefix = "VMR-CORE-READY ";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  json j = json::parse(line.substr(prefix.size()), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Consumes one line of standard output and gives -1 on a timeout, an unparsable line or a port
// that is not an integer, so tests check for a port above 0.
int ready_port(Child& c) {
  auto line = c.read_line(kReadyLimit);
  if (!line) return -1;
  auto j = ready_json(*line);
  if (!j || !(*j)["port"].is_number_integer()) return -1;
  return (*j)["port"];
}

// The port from the core's "listening on" line on standard error.
int port_from_stderr(Child& c) {
  // Other log lines may come first, so up to 20 are read before giving up.
  for (int i = 0; i < 20; ++i) {
    auto line = c.read_err_line(kReadyLimit);
    if (!line) return -1;
    auto p = line->find("http://127.0.0.1:");
    if (p != std::string::npos) return std::atoi(line->c_str() + p + 17);
  }
  return -1;
}

// Opens a new connection for each call. An empty token sends no Authorization header at all, and
// the result is false when no answer arrives, for instance on a read timeout.
httplib::Result get(int port, const std::string& path, const std::string& token,
                    std::chrono::seconds read_timeout = 5s) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(read_timeout);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return cli.Get(path.c_str(), h);
}

httplib::Result post(int port, const std::string& path, const std::string& body,
                     const std::string& token = kToken) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(5s);
  httplib::Headers h = {{"Authorization", "Bearer " + token}};
  return cli.Post(path.c_str(), h, body, "application/json");
}

}  // namespace

TEST(CoreSim, ReadyLineWithinTheSupervisorsLimitThenBearerCheckedStatus) {
  auto core = start_core({{"VMR_APP_VERSION", "0.3.6"}});
  auto line = core->read_line(kReadyLimit);
  ASSERT_TRUE(line) << "no ready line within the supervisor's 45 s";
  // Read by hand instead of through ready_port, because the event and token members of the line
  // are checked as well.
  auto j = ready_json(*line);
  ASSERT_TRUE(j) << *line;
  EXPECT_EQ((*j)["event"], "ready");
  EXPECT_FALSE(j->contains("token")) << "token member only when overridden";
  int port = (*j)["port"];

  auto ok = get(port, "/v1/status", kToken);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  json status = json::parse(ok->body);
  EXPECT_EQ(status["state"], "online");
  EXPECT_EQ(status["app_version"], "0.3.6");
  for (const char* key : {"paused", "tray", "team", "device", "attention", "waiting_for_you"}) {
    EXPECT_TRUE(status.contains(key)) << key;
  }

  // The 63-character prefix would get through a comparison that only looks at as many characters
  // as the client sent; the 64 b's have the right length but the wrong content.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {{"no header", ""}, {"wrong token", std::string(64, 'b')}, {"prefix of token", kToken.substr(0, 63)}};
  for (const auto& c : cases) {
    auto r = get(port, "/v1/status", c.token);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 401) << c.name;
    // Parsing without exceptions lets a non-JSON body reach the assertion below, which then prints
    // it.
    json e = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(e.contains("error")) << c.name << ": " << r->body;
    EXPECT_EQ(e["error"]["code"], "unauthorized");
    EXPECT_TRUE(e["error"]["message"].is_string());
    EXPECT_TRUE(e["error"].contains("retry_after"));
  }
}

TEST(CoreSim, ClosingStandardInputEndsTheProcessCleanly) {
  std::string dir = temp_dir();
  std::string log = dir + "/requests.log";
  auto core = start_core({{"VMR_SIM_REQUEST_LOG", log}, {"VMR_APP_VERSION", "0.3.6"}});
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(get(port, "/v1/status?probe=1", kToken));
  core->close_stdin();
  // The log is read only after the process has ended, since the EXIT line can't be expected before
  // that.
  auto st = core->wait(5s);
  ASSERT_TRUE(st) << "the core kept running after its standard input closed";
  // WEXITSTATUS means something only for a normal exit, so death by a signal has to be ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);

  std::string text = read_all(log);
  // The space after the pid keeps 123 from matching a line that starts with 1234.
  EXPECT_NE(text.find("START " + std::to_string(core->pid()) + " "), std::string::npos) << text;
  EXPECT_NE(text.find("serve --token-stdin VMR_APP_VERSION=0.3.6\n"), std::string::npos) << text;
  // The log must identify the token by its token_log_text form, while the next check makes sure
  // the raw 64 characters appear nowhere.
  EXPECT_NE(text.find("TOKEN " + sim::token_log_text(kToken) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << "the token itself is in the log";
  EXPECT_NE(text.find("GET /v1/status?probe=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EXIT 0\n"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

TEST(CoreSim, IgnoreStdinKeepsRunningAfterEof) {
  auto core = start_core({{"VMR_SIM_IGNORE_STDIN", "1"}});
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  core->close_stdin();
  // An empty result means the process was still running after 500 ms; the request that follows
  // shows it also still answers.
  EXPECT_FALSE(core->wait(500ms));
  auto r = get(port, "/v1/status", kToken);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(CoreSim, ReadyTokenOverrideIsAnnouncedAndIsTheBearerToken) {
  auto core = start_core({{"VMR_SIM_READY_TOKEN", "other-token"}});
  auto line = core->read_line(kReadyLimit);
  ASSERT_TRUE(line);
  auto j = ready_json(*line);
  ASSERT_TRUE(j) << *line;
  EXPECT_EQ((*j)["token"], "other-token");
  int port = (*j)["port"];
  EXPECT_EQ(get(port, "/v1/status", "other-token")->status, 200);
  // The override replaces the token given on standard input rather than adding a second valid one,
  // so the original is now refused.
  EXPECT_EQ(get(port, "/v1/status", kToken)->status, 401);
}

TEST(CoreSim, ReadyLineVariantsArePrintedWithThePortFilledIn) {
  // In these raw strings \n is a backslash and an n, not a line break. The core has to split the
  // VMR_SIM_READY_LINES value there, which is why that one value expects three separate lines.
  struct Case {
    const char* var;
    std::string value;
    std::vector<std::string> expected;  // "{port}" stands for the real port
  } cases[] = {
      {"VMR_SIM_READY_LINE", R"({"port":{port}})", {R"({"port":{port}})"}},
      {"VMR_SIM_READY_LINE", "VMR-CORE-READY", {"VMR-CORE-READY"}},
      {"VMR_SIM_READY_LINES",
       R"(starting up\n{"port":{port},"event":"warming"}\nVMR-CORE-READY {"port":{port}})",
       {"starting up", R"({"port":{port},"event":"warming"})", R"(VMR-CORE-READY {"port":{port}})"}},
  };
  for (const auto& c : cases) {
    auto core = start_core({{c.var, c.value}});
    // The port comes from standard error because these variants need not form a usable ready line,
    // and reading standard output here would use up the lines under test.
    int port = port_from_stderr(*core);
    ASSERT_GT(port, 0) << c.value;
    // Taken by value because the placeholder is replaced in place. The loop handles repeated
    // placeholders, and 6 is the length of "{port}"; with port 8080, {"port":{port}} becomes
    // {"port":8080}.
    for (std::string want : c.expected) {
      for (auto p = want.find("{port}"); p != std::string::npos; p = want.find("{port}")) {
        want.replace(p, 6, std::to_string(port));
      }
      auto line = core->read_line(kReadyLimit);
      ASSERT_TRUE(line) << c.value;
      EXPECT_EQ(*line, want);
    }
  }
}

TEST(CoreSim, NoReadyLineButStillServes) {
  auto core = start_core({{"VMR_SIM_NO_READY", "1"}});
  int port = port_from_stderr(*core);
  ASSERT_GT(port, 0);
  EXPECT_EQ(get(port, "/v1/status", kToken)->status, 200);
  // Checked after a served request, so the core is known to be up and the 300 ms of silence is not
  // just a slow start.
  EXPECT_FALSE(core->read_line(300ms)) << "a ready line was printed";
}

TEST(CoreSim, DelayedReadyLineComesAfterTheDelay) {
  // The clock starts before the process does, so start-up time counts towards the 400 ms. A slow
  // machine can only lengthen the measured time and can't fail the lower bound.
  auto t0 = std::chrono::steady_clock::now();
  auto core = start_core({{"VMR_SIM_READY_DELAY_MS", "400"}});
  auto line = core->read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_TRUE(ready_json(*line));
}

TEST(CoreSim, ExitsWithTheConfiguredCodeOrSignal) {
  {
    auto core = start_core({{"VMR_SIM_EXIT_AFTER_MS", "100"}, {"VMR_SIM_EXIT_CODE", "7"}});
    auto st = core->wait(10s);
    ASSERT_TRUE(st);
    ASSERT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 7);
  }
  {
    // Here the process must die by the signal itself, so WIFSIGNALED is checked; an ordinary exit
    // with some error code would not do.
    auto core = start_core({{"VMR_SIM_EXIT_AFTER_MS", "100"}, {"VMR_SIM_KILL_SIGNAL", "SEGV"}});
    auto st = core->wait(10s);
    ASSERT_TRUE(st);
    ASSERT_TRUE(WIFSIGNALED(*st));
    EXPECT_EQ(WTERMSIG(*st), SIGSEGV);
  }
}

TEST(CoreSim, ShutdownAnswersThenExits) {
  auto core = start_core();
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  // Standard input is still open at this point, so the exit that follows comes from the request
  // and not from EOF.
  auto r = post(port, "/v1/shutdown", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  auto st = core->wait(5s);
  ASSERT_TRUE(st);
  ASSERT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

TEST(CoreSim, ShutdownEndsTheProcessAsSoonAsItsReplyIsOut) {
  auto core = start_core();
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  // A connection kept open between requests, and a second one served while it waits.
  httplib::Client kept("127.0.0.1", port);
  // The second round sends a request on the kept connection after another client was served in
  // between. That connection is still open when shutdown is posted, so an idle client must not
  // hold up the exit.
  kept.set_keep_alive(true);
  kept.set_bearer_token_auth(kToken.c_str());
  for (int i = 0; i < 2; ++i) {
    auto r = kept.Get("/v1/status");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    auto other = get(port, "/v1/tasks", kToken);
    ASSERT_TRUE(other) << i;
    EXPECT_EQ(other->status, 200);
  }
  auto r = post(port, "/v1/shutdown", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // Well before the 5 s after which a shutdown whose reply could not be written ends it.
  auto st = core->wait(3s);
  ASSERT_TRUE(st) << "the core did not end within 3 s of its shutdown reply";
  ASSERT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

TEST(CoreSim, IgnoredShutdownKeepsServing) {
  auto core = start_core({{"VMR_SIM_IGNORE_SHUTDOWN", "1"}});
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  EXPECT_EQ(post(port, "/v1/shutdown", "")->status, 204);
  // The 204 looks the same as for a real shutdown, so only the process staying alive and answering
  // shows that the request was ignored.
  EXPECT_FALSE(core->wait(500ms));
  EXPECT_EQ(get(port, "/v1/status", kToken)->status, 200);
}

TEST(CoreSim, ReplyFaultsShapeEveryApiAnswerButShutdown) {
  {
    auto core = start_core({{"VMR_SIM_ERROR_STATUS", "503"}});
    int port = ready_port(*core);
    auto r = get(port, "/v1/status", kToken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    json e = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(e["error"]["code"].is_string()) << r->body;
    // The configured 503 must not reach shutdown, or a client could no longer end a core that is
    // simulating errors.
    EXPECT_EQ(post(port, "/v1/shutdown", "")->status, 204);
  }
  {
    auto core = start_core({{"VMR_SIM_NON_JSON", "1"}});
    int port = ready_port(*core);
    auto r = get(port, "/v1/tasks", kToken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The status stays 200 in this mode, so a client can notice the fault only by parsing the
    // body.
    EXPECT_TRUE(json::parse(r->body, nullptr, false).is_discarded()) << r->body;
  }
  {
    // 10485761 is 10 * 1024 * 1024 + 1, one byte over 10 MiB. The body must have exactly that size
    // and still be valid JSON, a single string, so size is the only thing unusual about it.
    auto core = start_core({{"VMR_SIM_OVERSIZE_BYTES", "10485761"}});
    int port = ready_port(*core);
    auto r = get(port, "/v1/status", kToken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 10485761u);
    EXPECT_TRUE(json::parse(r->body, nullptr, false).is_string());
  }
}

TEST(CoreSim, HangsAfterTheGivenNumberOfRequests) {
  auto core = start_core({{"VMR_SIM_HANG_AFTER", "1"}});
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  EXPECT_EQ(get(port, "/v1/status", kToken)->status, 200);
  // The 1 s timeout replaces the usual 5 s so that the expected hang costs little time. The
  // message reads hung->status only when the check fails, that is, when there is an answer to
  // read.
  auto hung = get(port, "/v1/status", kToken, 1s);
  EXPECT_FALSE(hung) << "answered with " << hung->status;
  core->close_stdin();  // still ends on EOF while hanging
  EXPECT_TRUE(core->wait(5s));
}

TEST(CoreSim, BadRequestsGetClearErrorsAndTheCoreSurvives) {
  auto core = start_core();
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  // Text that does not parse gives invalid_json, while valid JSON of the wrong type or range gives
  // invalid_argument: "{not json" is the first kind, "\"text\"" and a max_concurrency of 9 the
  // second. Rows with a null body are GET or DELETE, which never pass it on.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {"POST", "/v1/pause", "{not json", 400, "invalid_json"},
      {"PUT", "/v1/settings", "[1,2", 400, "invalid_json"},
      {"POST", "/v1/unpair", "\"text\"", 400, "invalid_argument"},
      {"PUT", "/v1/settings", R"({"max_concurrency":9})", 400, "invalid_argument"},
      {"GET", "/v1/no-such-thing", nullptr, 404, "not_found"},
      {"GET", "/elsewhere", nullptr, 404, "not_found"},
      {"DELETE", "/v1/status", nullptr, 405, "method_not_allowed"},
      {"GET", "/v1/events/recent?limit=abc", nullptr, 400, "invalid_argument"},
      {"POST", "/v1/accounts/00000000-0000-0000-0000-000000000000/login", R"({"rebind":false})", 404, "not_found"},
      {"GET", "/v1/reference/fetch/0123456789abcdef0123456789abcdef", nullptr, 404, "not_found"},
  };
  httplib::Client cli("127.0.0.1", port);
  httplib::Headers h = {{"Authorization", "Bearer " + kToken}};
  // All rows go to the same core, so each one also shows that the bad requests before it did no
  // lasting harm.
  for (const auto& c : cases) {
    httplib::Result r = std::string(c.method) == "GET"    ? cli.Get(c.path, h)
                        : std::string(c.method) == "POST" ? cli.Post(c.path, h, c.body, "application/json")
                        : std::string(c.method) == "PUT"  ? cli.Put(c.path, h, c.body, "application/json")
                                                          : cli.Delete(c.path, h);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    json e = json::parse(r->body, nullptr, false);
    ASSERT_FALSE(e.is_discarded()) << r->body;
    EXPECT_EQ(e["error"]["code"], c.code) << c.method << " " << c.path;
  }
  EXPECT_TRUE(core->running());
  EXPECT_EQ(get(port, "/v1/status", kToken)->status, 200);
}

TEST(CoreSim, PostWithoutContentLengthHasAnEmptyBody) {
  // The companion may send bodiless POSTs without a Content-Length header.
  auto core = start_core();
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  httplib::Headers h = {{"Authorization", "Bearer " + kToken}};
  auto r = cli.Post("/v1/pause", h);  // no body at all
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Reading the status back shows that the bodiless request really paused the core and was not
  // merely accepted.
  auto s = json::parse(get(port, "/v1/status", kToken)->body);
  EXPECT_EQ(s["state"], "paused");
  EXPECT_EQ(s["paused"], true);
}

TEST(CoreSim, SimEventWithACountAppendsNumberedCopies) {
  auto core = start_core();
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  // Each {n} in the message becomes the number of the copy, so the second of the three reads
  // 第2条，共2.
  auto last = post(port, "/__sim/event", R"({"event":"note","message":"第{n}条，共{n}","count":3})");
  ASSERT_TRUE(last);
  ASSERT_EQ(last->status, 200) << last->body;
  // Asks for one event more than was added: events[0] is the entry just before the copies, and its
  // id is the base from which the three must count up by one, oldest first.
  auto recent = get(port, "/v1/events/recent?limit=4", kToken);
  ASSERT_TRUE(recent);
  json events = json::parse(recent->body);
  ASSERT_EQ(events.size(), 4u);
  for (int n = 1; n <= 3; ++n) {
    const json& e = events[n];
    EXPECT_EQ(e["message"], "第" + std::to_string(n) + "条，共" + std::to_string(n)) << e.dump();
    EXPECT_EQ(e["id"], events[0]["id"].get<long long>() + n) << e.dump();
    EXPECT_FALSE(e.contains("count")) << e.dump();
  }
  // The reply to a counted request describes the last copy, not the first.
  EXPECT_EQ(json::parse(last->body)["id"], events[3]["id"]);
  // Covers a count of zero, one above the upper bound, and a number sent as a string.
  for (const char* bad : {R"({"event":"note","count":0})", R"({"event":"note","count":2001})", R"({"event":"note","count":"3"})"}) {
    auto r = post(port, "/__sim/event", bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
  // The newest event is still the third copy, so the refused requests added nothing.
  EXPECT_EQ(json::parse(get(port, "/v1/events/recent?limit=1", kToken)->body)[0]["id"], events[3]["id"]);
}

TEST(CoreSim, DiagnosticsExportWritesARealZip) {
  std::string dir = temp_dir();
  auto core = start_core({{"VMR_SIM_DIAG_DIR", dir}});
  int port = ready_port(*core);
  ASSERT_GT(port, 0);
  auto r = post(port, "/v1/diagnostics", "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json j = json::parse(r->body);
  std::string path = j["path"];
  // rfind from position 0 is a starts-with test; the slash makes sure the file lies inside the
  // directory and not beside it under a longer name.
  EXPECT_EQ(path.rfind(dir + "/", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".zip");
  std::string bytes = read_all(path);
  EXPECT_EQ(static_cast<long long>(bytes.size()), j["size_bytes"].get<long long>());
  // These four bytes open a zip's first local file header, so an empty archive or a text file with
  // a .zip name would fail.
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(bytes.find(kToken), std::string::npos) << "the bearer token leaked into the package";
  std::filesystem::remove_all(dir);
}

TEST(CoreSim, DevModeUsesTheDevelopmentTokenAndAnswersLoopbackPreflights) {
  // Started directly instead of through start_core, since dev mode needs no token on standard
  // input. Port 0 lets the system pick a free port, which the ready line then reports.
  Child core(VMR_CORE_BIN, {"--dev", "--port", "0"});
  int port = ready_port(core);
  ASSERT_GT(port, 0);
  EXPECT_EQ(get(port, "/v1/status", "qjw")->status, 200);
  EXPECT_EQ(get(port, "/v1/status", "")->status, 401);
  httplib::Client cli("127.0.0.1", port);
  // A browser sends its preflight without the bearer token, so this request carries none and must
  // still be answered. The reply has to repeat the loopback origin exactly.
  auto pre = cli.Options("/v1/status", {{"Origin", "http://127.0.0.1:1420"},
                                        {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:1420");
  auto foreign = cli.Options("/v1/status", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(foreign);
  // For a foreign origin only the missing header is checked, as that alone makes a browser refuse
  // access; the status is left open.
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
}
