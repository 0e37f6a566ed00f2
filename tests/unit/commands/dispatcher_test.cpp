// The command dispatcher: exact names, argument decoding and the two kinds of command.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "app/commands.hpp"
#include "state/state.hpp"
#include "config/permissions.hpp"
#include "support/ipc_test_support.hpp"

using namespace ipc_test;
using vfw::Json;
using vmr::CommandEntry;

namespace {

// Lets the test's own command names through the permission check from the local window.
std::function<void(vfw::AppContext&)> allow_local(std::vector<std::string> names) {
  // The names are captured by value because the returned function runs after this call has ended
  // and its parameter is gone.
  return [names](vfw::AppContext& c) {
    for (const auto& n : names) {
      vfw::AclEntry e;
      e.window_pattern = "local";
      e.grant = "test";
      c.acl.add(n, e);
    }
  };
}

}  // namespace

// One app serves commands from several areas here, so an area left out of the merged table shows
// up as a wrong answer to its own command.
TEST(CommandTable, EveryAreasCommandsAreServedAndUnknownOnesAreNot) {
  auto app = make_app(vmr::dispatch_command);
  // The state is handed to the app before the harness is built, so it is in place when the first
  // command arrives.
  app->manage(std::make_shared<vmr::AppState>(nullptr, vmr::ShellSettings{}));
  {
    vfw::headless::HeadlessHarness h(app);
    // The windows area's command answers through the merged table.
    auto r = h.invoke("local", kLocalPage, "take_pending_route", "{}");
    EXPECT_EQ(r.status, 200);
    // No route was stored beforehand, so the answer is null with status 200 rather than an error.
    EXPECT_EQ(body_json(r), Json());
    // The local pages' area: its arguments are decoded by the table's declaration.
    r = h.invoke("local", kLocalPage, "core_call", R"({"method":"GET"})");
    // The call gives method but leaves out path, and the error names the missing key. The refusal
    // comes from decoding, so nothing is sent anywhere.
    EXPECT_EQ(body_json(r), Json("command core_call missing required key path"));
    // The log-on start area's command answers through the same table.
    r = h.invoke("local", kLocalPage, "shell_info", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_json(r).value("os", ""), "linux");
    // A name no area declares is granted to no page, so it never reaches a body.
    r = h.invoke("local", kLocalPage, "no_such_command", "{}");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body_json(r), Json("Command no_such_command not allowed by ACL"));
  }
  // The inner block has ended, so the harness is already destroyed here and no longer keeps a hold
  // on app.
  wait_sole_owner(app);
}

// EXPECT_EXIT runs the statement in a child process, so ending the program there leaves the test
// run alive. It needs both exit code 101 and the duplicate name in the child's error output.
TEST(CommandTable, TwoEntriesWithOneNameStopTheProgram) {
  auto noop = [](const vfw::Invoke& inv) { inv.resolve(nullptr); };
  EXPECT_EXIT(
      {
        vmr::merge_commands({{vmr::command_of<>("twice", vmr::Guard::None, vmr::Kind::Sync, noop)},
                             {vmr::command_of<>("twice", vmr::Guard::None, vmr::Kind::Sync, noop)}});
      },
      ::testing::ExitedWithCode(101), "twice");
}

// The areas are given as {c} and {a, b}. Joining them in the given order would yield c, a, b, so
// the expected a, b, c can only come from sorting across areas.
TEST(CommandTable, MergedTableIsInNameOrderWhateverTheAreasOrder) {
  auto noop = [](const vfw::Invoke& inv) { inv.resolve(nullptr); };
  auto t = vmr::merge_commands({{vmr::command_of<>("c", vmr::Guard::None, vmr::Kind::Sync, noop)},
                                {vmr::command_of<>("a", vmr::Guard::None, vmr::Kind::Sync, noop),
                                 vmr::command_of<>("b", vmr::Guard::None, vmr::Kind::Sync, noop)}});
  EXPECT_EQ(vmr::command_names(t), (std::vector<std::string>{"a", "b", "c"}));
}

namespace {

// Every guard on a probe command of each kind; the body counts its runs.
struct GuardProbe {
  // Atomic because the async bodies can run on a different thread from the sync ones and from the
  // test that reads the total.
  std::atomic<int> runs{0};
  vmr::CommandTable table;
  GuardProbe() {
    using vmr::Guard;
    const std::pair<const char*, Guard> guards[] = {
        {"none", Guard::None},
        {"console", Guard::Console},
        {"shell_page", Guard::ShellPage},
        {"local_window", Guard::LocalWindow},
        {"local_or_shell", Guard::LocalWindowOrShellPage},
        {"shell_or_console", Guard::ShellPageOrConsole},
    };
    for (auto [name, guard] : guards) {
      for (auto kind : {vmr::Kind::Sync, vmr::Kind::Async}) {
        std::string full = std::string(name) + (kind == vmr::Kind::Sync ? "_sync" : "_async");
        auto body = [this](const vfw::Invoke& inv) {
          ++runs;
          inv.resolve("ran");
        };
        // The entry is made with an empty name and named afterwards, because the name is put
        // together at run time, such as "console_async".
        auto e = vmr::command_of<>("", guard, kind, body);
        e.name = full;
        // Only the local_window commands carry a refusal of their own. The other guards answer
        // with their built-in refusal, so the test covers both ways.
        if (guard == Guard::LocalWindow) e.refusal = Json{{"kind", "bad_response"}};
        table.push_back(std::move(e));
      }
    }
  }
  std::vector<std::string> names() const { return vmr::command_names(table); }
};

// Lets the test's own command names through the permission check from every window and page.
std::function<void(vfw::AppContext&)> allow_everywhere(std::vector<std::string> names) {
  // Each name gets two entries, one for local and one for remote pages. With the permission check
  // open on both sides, a refusal seen by the test must come from the guard.
  return [names](vfw::AppContext& c) {
    for (const auto& n : names) {
      for (auto context : {vfw::AclEntry::Context::Local, vfw::AclEntry::Context::Remote}) {
        vfw::AclEntry e;
        e.window_pattern = "*";
        e.context = context;
        // Only the remote entry needs an address pattern. It is built from the origin, so the path
        // and query of the console address play no part and every path below that origin matches.
        if (context == vfw::AclEntry::Context::Remote)
          e.remote_pattern = vmr::Url::parse(vmr::kBuiltInConsoleUrl)->origin_text() + "/*";
        e.grant = "test";
        c.acl.add(n, e);
      }
    }
  };
}

}  // namespace

// Each of the twelve probe commands is called from three callers: the local window, the shell page
// and the console page. Answer, status and number of body runs are all compared with the table
// below.
TEST(Dispatcher, EnforcesTheDeclaredGuardBeforeTheBodyRuns) {
  GuardProbe probe;
  auto app = make_app([&](const vfw::Invoke& inv) { return vmr::dispatch_from(probe.table, inv); },
                      allow_everywhere(probe.names()));
  // The guards read Shell's console address.
  app->manage(std::make_shared<vmr::Shell>(*vmr::Url::parse(vmr::kBuiltInConsoleUrl), nullptr, nullptr,
                                           std::nullopt));
  // Refusals come in two shapes. The shell_page and local_or_shell guards answer with plain text,
  // while console and shell_or_console answer with an object holding a code.
  const Json forbidden_text = "forbidden";
  const Json forbidden_error = Json{{"code", "forbidden"}};
  const Json local_refusal = Json{{"kind", "bad_response"}};
  const Json ran = "ran";
  // A row holds one guard and the answer expected from each caller. The same row serves the sync
  // and the async command, so the kind must make no difference.
  struct Case {
    const char* guard;
    Json from_local, from_shell_page, from_console;
  };
  const Case cases[] = {
      {"none", ran, ran, ran},
      {"console", forbidden_error, forbidden_error, ran},
      {"shell_page", forbidden_text, ran, forbidden_text},
      {"local_window", ran, local_refusal, local_refusal},
      {"local_or_shell", ran, ran, forbidden_text},
      {"shell_or_console", forbidden_error, ran, ran},
  };
  {
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    // Both windows must exist before the calls start, because the loop below looks each one up by
    // its label to change its address.
    h.on_ui([&] {
      for (const char* label : {"main", "local"}) {
        vfw::WindowBuild b;
        b.label = label;
        b.page = vfw::PageTarget::local(std::string(label) == "main" ? "shell.html" : "index.html");
        ASSERT_TRUE(app->create_window(std::move(b)));
      }
    });
    // Counts the calls that should reach a body. The rows hold 3, 1, 1, 1, 2 and 2 such answers,
    // ten in all, and two kinds make that twenty.
    int want_runs = 0;
    for (const auto& c : cases) {
      for (const char* kind : {"_sync", "_async"}) {
        const std::string name = std::string(c.guard) + kind;
        // The guards look at the page the web view shows.
        struct Call {
          const char* label;
          std::string page;
          const Json& want;
        };
        const Call calls[] = {{"local", kLocalPage, c.from_local},
                              {"main", kShellPage, c.from_shell_page},
                              {"main", console_page(), c.from_console}};
        for (const auto& call : calls) {
          // The shown address is changed before the call, and on the UI thread. The main window
          // serves two callers in turn, so without this step the console call would be judged by
          // the shell page's address.
          h.on_ui([&] { h.backend().window(call.label)->state().url = call.page; });
          auto r = h.invoke(call.label, call.page, name, "{}");
          EXPECT_EQ(body_json(r), call.want) << name << " from " << call.label << " " << call.page;
          // A guard's refusal has status 400. The permission check answers 403, so this also shows
          // that the call got past that check.
          EXPECT_EQ(r.status, call.want == ran ? 200 : 400) << name;
          if (call.want == ran) ++want_runs;
        }
      }
    }
    // The answers alone would not reveal a body that ran and was then refused; the count does.
    EXPECT_EQ(probe.runs.load(), want_runs) << "a refused call ran its body";
  }
  wait_sole_owner(app);
}

// Both calls come from a page that the Console guard refuses. The first also lacks its argument,
// and the answer is the decoding error, so decoding comes first; the second decodes well and only
// then meets the guard.
TEST(Dispatcher, ArgumentsAreDecodedBeforeTheGuard) {
  std::atomic<int> runs{0};
  vmr::CommandTable table = {vmr::command_of<std::string>(
      "guarded", vmr::Guard::Console, vmr::Kind::Sync,
      [&](const vfw::Invoke& inv, std::string) {
        ++runs;
        inv.resolve("ran");
      },
      {"name"})};
  auto app = make_app([&](const vfw::Invoke& inv) { return vmr::dispatch_from(table, inv); },
                      allow_everywhere({"guarded"}));
  app->manage(std::make_shared<vmr::Shell>(*vmr::Url::parse(vmr::kBuiltInConsoleUrl), nullptr, nullptr,
                                           std::nullopt));
  {
    vfw::headless::HeadlessHarness h(app);
    auto r = h.invoke("local", kLocalPage, "guarded", "{}");
    EXPECT_EQ(body_json(r), Json("command guarded missing required key name"));
    r = h.invoke("local", kLocalPage, "guarded", R"({"name":"x"})");
    EXPECT_EQ(body_json(r), (Json{{"code", "forbidden"}}));
  }
  // One call stopped at decoding and the other at the guard, so the body never ran.
  EXPECT_EQ(runs.load(), 0);
  wait_sole_owner(app);
}

TEST(Dispatcher, MatchesNamesExactly) {
  std::atomic<int> runs{0};
  // An entry with a name and no body stands in the table beside a working one. Dispatch must treat
  // it like an unknown name instead of calling an empty function.
  CommandEntry later;
  later.name = "later";  // declared, no body yet
  std::vector<CommandEntry> table = {
      vmr::command_of<>("probe", vmr::Guard::None, vmr::Kind::Sync,
                        [&](const vfw::Invoke& inv) {
                          ++runs;
                          inv.resolve("ran");
                        }),
      later,
  };
  // The length 6 keeps the trailing null character in the string. Built from the literal alone,
  // the string would end at five characters and equal "probe".
  const std::vector<std::string> names = {"probe", "Probe", "PROBE", "probe ", " probe", "prob", "probes",
                                          std::string("probe\0", 6), "later"};
  // Every spelling is granted, even the wrong ones. Otherwise the permission check would answer
  // 403 and the name lookup would never be tried.
  auto app = make_app([&](const vfw::Invoke& inv) { return vmr::dispatch_from(table, inv); }, allow_local(names));
  {
    vfw::headless::HeadlessHarness h(app);
    for (const auto& n : names) {
      auto r = h.invoke("local", kLocalPage, n, "{}");
      if (n == "probe") {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_json(r), Json("ran"));
      } else {
        EXPECT_EQ(r.status, 400) << n;
        // A command that is not built yet is not handled either.
        EXPECT_EQ(body_json(r), Json("Command " + n + " not found")) << n;
      }
    }
  }
  EXPECT_EQ(runs.load(), 1);
  wait_sole_owner(app);
}

// Each case sends one JSON body and compares the whole answer, so the wording of the argument
// errors is fixed here along with the decoded values.
TEST(Dispatcher, DecodesDeclaredArgumentsBeforeTheCommandRuns) {
  std::atomic<int> runs{0};
  // The body receives the decoded values; it never decodes again.
  std::vector<CommandEntry> table = {
      vmr::command_of<std::string, std::optional<bool>, std::optional<int64_t>, std::optional<Json>,
                      std::optional<Json>>(
          "probe", vmr::Guard::None, vmr::Kind::Sync,
          [&](const vfw::Invoke& inv, std::string name, std::optional<bool> flag, std::optional<int64_t> count,
              std::optional<Json> body, std::optional<Json>) {
            // The fifth value, declared under the key need, is decoded but not used. No case sends
            // that key, which shows that a missing optional does not stop the call.
            ++runs;
            // The answer mirrors what was decoded, with null for an empty flag or count. An empty
            // body becomes "none", so the cases show that a null sent for an optional Json counts
            // as absent.
            inv.resolve(Json{{"name", name},
                             {"flag", flag ? Json(*flag) : Json()},
                             {"count", count ? Json(*count) : Json()},
                             {"body", body ? *body : Json("none")}});
          },
          {"name", "flag", "count", "body", "need"}),
      vmr::command_of<Json>(
          "needs_any", vmr::Guard::None, vmr::Kind::Sync, [&](const vfw::Invoke& inv, Json value) { inv.resolve(value); },
          {"value"}),
  };
  auto app = make_app([&](const vfw::Invoke& inv) { return vmr::dispatch_from(table, inv); },
                      allow_local({"probe", "needs_any"}));
  struct Case {
    const char* cmd;
    const char* body;
    int status;
    Json answer;
  };
  const std::string bad = "invalid args `";
  // A plain type makes its key required and an optional one accepts a missing key or null. A plain
  // Json also needs its key but takes null as a value, as the needs_any cases show. Keys match by
  // case, so Name does not serve for name, and extra keys are ignored. The count
  // 18446744073709551615 is above the largest signed 64-bit value, 9223372036854775807, and is
  // refused instead of wrapping.
  std::vector<Case> cases = {
      {"probe", "{}", 400, "command probe missing required key name"},
      {"probe", R"({"Name":"x"})", 400, "command probe missing required key name"},
      {"probe", R"({"name":5})", 400, "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
      {"probe", R"({"name":null})", 400, "invalid args `name` for command `probe`: invalid type: null, expected a string"},
      {"probe", R"({"name":["a"]})", 400, "invalid args `name` for command `probe`: invalid type: sequence, expected a string"},
      {"probe", R"({"name":"a","flag":"yes"})", 400,
       "invalid args `flag` for command `probe`: invalid type: string \"yes\", expected a boolean"},
      {"probe", R"({"name":"a","count":2.5})", 400,
       "invalid args `count` for command `probe`: invalid type: floating point `2.5`, expected i64"},
      {"probe", R"({"name":"a","count":"3"})", 400,
       "invalid args `count` for command `probe`: invalid type: string \"3\", expected i64"},
      {"probe", R"({"name":"a","count":18446744073709551615})", 400,
       "invalid args `count` for command `probe`: invalid value: integer `18446744073709551615`, expected i64"},
      {"probe", R"({"name":"a"})", 200, Json{{"name", "a"}, {"flag", nullptr}, {"count", nullptr}, {"body", "none"}}},
      {"probe", R"({"name":"a","flag":null,"count":null,"body":null})", 200,
       Json{{"name", "a"}, {"flag", nullptr}, {"count", nullptr}, {"body", "none"}}},
      {"probe", R"({"name":"a","flag":true,"count":-7,"body":{"x":[1]},"extra":1})", 200,
       Json{{"name", "a"}, {"flag", true}, {"count", -7}, {"body", {{"x", {1}}}}}},
      {"needs_any", "{}", 400, "command needs_any missing required key value"},
      {"needs_any", R"({"value":null})", 200, nullptr},
  };
  {
    vfw::headless::HeadlessHarness h(app);
    int want_runs = 0;
    for (const auto& c : cases) {
      auto r = h.invoke("local", kLocalPage, c.cmd, c.body);
      EXPECT_EQ(r.status, c.status) << c.body;
      EXPECT_EQ(body_json(r), c.answer) << c.body;
      // Only the probe body adds to runs, so a successful needs_any call is left out. Three cases
      // count.
      if (c.status == 200 && std::string(c.cmd) == "probe") ++want_runs;
    }
    EXPECT_EQ(runs.load(), want_runs) << "a call with bad arguments ran the command";
  }
  wait_sole_owner(app);
}

// Both calls fail while their arguments are decoded, so the body of reveal_file is not reached and
// no application state has to be set up.
TEST(Dispatcher, ProductCommandsUseTheSameDecoding) {
  auto app = make_app(vmr::dispatch_command);
  {
    vfw::headless::HeadlessHarness h(app);
    auto r = h.invoke("local", kLocalPage, "reveal_file", "{}");
    EXPECT_EQ(body_json(r), Json("command reveal_file missing required key path"));
    r = h.invoke("local", kLocalPage, "reveal_file", R"({"path":1})");
    EXPECT_EQ(body_json(r),
              Json("invalid args `path` for command `reveal_file`: invalid type: integer `1`, expected a string"));
  }
  wait_sole_owner(app);
}

namespace {

// A gate that blocking work waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Read and written only with mu held.
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    // The condition is tested before sleeping and after each wake-up, so a gate opened early or a
    // stray wake-up does no harm. After 30 seconds the wait returns even if the gate is shut, so a
    // failing test cannot hang for good.
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return open; });
  }
  void release() {
    {
      // The flag changes under the lock, so a waiter cannot test it, miss the change and then
      // sleep through the notification. The lock is released before notifying, so woken threads do
      // not run straight into it.
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Tallies of which thread each step ran on. They are atomic because workers, pool threads and the
// UI thread add to them side by side.
struct Threads {
  std::atomic<int> async_on_worker{0}, blocking_on_pool{0}, resumed_on_worker{0}, sync_on_ui{0};
};

// The call is taken by value so that it lives in the coroutine across the wait; a reference would
// point to something the caller may have destroyed. Gate and Threads are only pointed to, so they
// must outlive the call.
vfw::Task slow_command(vfw::Invoke inv, Gate* gate, Threads* seen) {
  vfw::Runtime& rt = inv.app().runtime();
  if (rt.on_worker()) ++seen->async_on_worker;
  // The coroutine is suspended here while the pool thread waits at the gate, which leaves the
  // worker free for other calls. The 1 returned on the pool becomes waited and ends up in the
  // answer.
  int waited = co_await rt.blocking([gate, seen, &rt] {
    if (rt.on_blocking_pool()) ++seen->blocking_on_pool;
    gate->wait();  // stands for a sleep, an HTTP call or a dialog
    return 1;
  });
  // The code after the wait must be back on a worker and not go on in the pool thread that
  // finished the blocking part.
  if (rt.on_worker()) ++seen->resumed_on_worker;
  inv.resolve(Json{{"slow", waited}});
}

}  // namespace

TEST(Dispatcher, AsyncCommandThatWaitsDoesNotBlockOtherCalls) {
  // Gate and counters are declared before the app, so they are destroyed after it and the
  // commands' pointers stay valid.
  Gate gate;
  Threads seen;
  using K = vmr::Kind;
  using G = vmr::Guard;
  std::vector<CommandEntry> table = {
      vmr::command_of<>("slow", G::None, K::Async, [&](const vfw::Invoke& inv) { slow_command(inv, &gate, &seen); }),
      vmr::command_of<>("fast_async", G::None, K::Async,
                        [&](const vfw::Invoke& inv) {
                          if (inv.app().runtime().on_worker()) ++seen.async_on_worker;
                          inv.resolve("fast_async");
                        }),
      vmr::command_of<>("fast_sync", G::None, K::Sync,
                        [&](const vfw::Invoke& inv) {
                          if (inv.app().on_ui_thread()) ++seen.sync_on_ui;
                          inv.resolve("fast_sync");
                        }),
  };
  auto app = make_app([&](const vfw::Invoke& inv) { return vmr::dispatch_from(table, inv); },
                      allow_local({"slow", "fast_async", "fast_sync"}));
  {
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    // More waiting commands than the runtime has workers.
    std::vector<std::future<vfw::IpcResponse>> slow;
    // These calls are started without waiting for their answers. None can finish until the gate
    // opens, so waiting for one here would stall the test.
    for (int i = 0; i < 8; ++i) slow.push_back(invoke_async(app, "local", kLocalPage, "slow", "{}"));
    auto a = h.invoke("local", kLocalPage, "fast_async", "{}");
    auto s = h.invoke("local", kLocalPage, "fast_sync", "{}");
    EXPECT_EQ(body_json(a), Json("fast_async"));
    EXPECT_EQ(body_json(s), Json("fast_sync"));
    // A wait of zero seconds only asks whether the answer is there. Both fast calls have finished
    // while all eight slow ones are still open.
    for (auto& f : slow) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // All eight waits run side by side on the blocking pool (none queues behind another).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each waiting call holds a pool thread until the gate opens, so the count reaches eight only
    // if all eight run at once. The 20-second limit is shorter than the gate's 30, so the waits
    // cannot time out and make room for each other first.
    while (seen.blocking_on_pool.load() < 8 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(seen.blocking_on_pool.load(), 8);
    gate.release();
    for (auto& f : slow) {
      // The assertion comes before get(), which would block without limit on an answer that never
      // arrives.
      ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      auto r = f.get();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(body_json(r), (Json{{"slow", 1}}));
    }
  }
  // Eight slow calls and one fast async call started on a worker, which gives nine. The sync
  // command is counted apart, on the UI thread.
  EXPECT_EQ(seen.async_on_worker.load(), 9);
  EXPECT_EQ(seen.blocking_on_pool.load(), 8);
  EXPECT_EQ(seen.resumed_on_worker.load(), 8);
  EXPECT_EQ(seen.sync_on_ui.load(), 1);
  wait_sole_owner(app);
}
