// The command dispatcher: exact names, argument decoding, the two kinds of command, and
// reveal_file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/commands.hpp"
#include "config/permissions.hpp"
#include "ipc_test_support.hpp"

using namespace ipc_test;
using vfw::Json;
using vmr::CommandArg;
using vmr::CommandEntry;

namespace {

// Lets the test's own command names through the permission check from the local window.
std::function<void(vfw::AppContext&)> allow_local(std::vector<std::string> names) {
  // The list is captured by value because the returned function runs after this call has ended,
  // when a reference to the parameter would dangle.
  return [names](vfw::AppContext& c) {
    for (const auto& n : names) {
      // Each name gets its own entry, for the "local" window alone. MatchesNamesExactly grants its
      // misspelt names too, so their 400 answers come from the dispatcher and not from the
      // permission check, which answers 403.
      vfw::AclEntry e;
      e.window_pattern = "local";
      e.grant = "test";
      c.acl.add(n, e);
    }
  };
}

}  // namespace

TEST(CommandTable, HoldsThe29CommandsOnceInNameOrder) {
  const auto& table = vmr::command_table();
  ASSERT_EQ(table.size(), 29u);
  std::vector<std::string> names;
  for (const auto& e : table) names.push_back(e.name);
  // is_sorted accepts equal neighbours, so the set's size below is what rules out a name listed
  // twice.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 29u);
  // The permission manifest's names are exactly these plus the two that nothing grants.
  auto manifest = vmr::application_command_names();
  // The two ungranted names leave the manifest before the comparison. The sort is needed as well,
  // because vectors compare element by element and the table is in name order.
  std::erase_if(manifest, [](auto& n) { return n == "sign_out_cancel" || n == "sign_out_confirm"; });
  std::sort(manifest.begin(), manifest.end());
  EXPECT_EQ(names, manifest);
}

// Each command is checked against the sets below. A command in none of them must be Sync with no
// guard, so a new async or guarded command fails here until it is added to the right set.
TEST(CommandTable, KindsGuardsAndArgumentsAreAsDeclared) {
  using K = CommandEntry::Kind;
  using G = CommandEntry::Guard;
  using T = CommandArg::Type;
  // The map holds pointers into the table, so command_table() has to give back storage that
  // outlives the loop that fills it.
  std::map<std::string, const CommandEntry*> by_name;
  for (const auto& e : vmr::command_table()) by_name[e.name] = &e;
  const std::set<std::string> async = {"account_login", "account_login_cancel", "account_login_status",
                                       "check_update", "core_call", "install_update", "open_local", "reauth",
                                       "reference_fetch", "reference_fetch_cancel", "reference_fetch_image",
                                       "reference_fetch_status", "sign_out"};
  const std::set<std::string> console = {"account_login", "account_login_cancel", "account_login_status",
                                         "desktop_info", "notify", "open_external", "reauth", "reference_fetch",
                                         "reference_fetch_cancel", "reference_fetch_image", "reference_fetch_status",
                                         "set_badge", "sign_out"};
  const std::set<std::string> shell_page = {"auth_cancel", "auth_start", "shell_view"};
  for (const auto& [name, e] : by_name) {
    EXPECT_EQ(e->kind, async.count(name) ? K::Async : K::Sync) << name;
    // The sets give a first value and the three lines after it override single commands.
    // core_call, for example, is in neither guard set, so it starts as None and then becomes
    // LocalWindow.
    G want = console.count(name) ? G::Console : shell_page.count(name) ? G::ShellPage : G::None;
    if (name == "core_call") want = G::LocalWindow;
    if (name == "retry_connect") want = G::LocalWindowOrShellPage;
    if (name == "open_local") want = G::ShellPageOrConsole;
    EXPECT_EQ(e->guard, want) << name;
  }
  // Flattens a command's arguments to (name, type, optional) in declared order, so a changed order
  // fails as well as a changed type. at() throws for a name that is not in the table, which fails
  // the test instead of comparing an empty list.
  auto args = [&](const char* n) {
    std::vector<std::tuple<std::string, T, bool>> out;
    for (const auto& a : by_name.at(n)->args) out.emplace_back(a.name, a.type, a.optional);
    return out;
  };
  using A = std::vector<std::tuple<std::string, T, bool>>;
  EXPECT_EQ(args("account_login"), (A{{"account_id", T::Text, false}, {"rebind", T::Bool, true}}));
  EXPECT_EQ(args("core_call"), (A{{"method", T::Text, false}, {"path", T::Text, false}, {"body", T::Any, true}}));
  EXPECT_EQ(args("notify"), (A{{"kind", T::Text, false}, {"text", T::Text, false}, {"route", T::Text, true}}));
  EXPECT_EQ(args("reference_fetch_image"), (A{{"fetch_id", T::Text, false}, {"image_id", T::Text, false}}));
  EXPECT_EQ(args("set_badge"), (A{{"count", T::Integer, false}}));
  EXPECT_EQ(args("set_autostart"), (A{{"enabled", T::Bool, false}}));
  EXPECT_EQ(args("reauth"), (A{{"interactive", T::Bool, true}}));
  EXPECT_EQ(args("open_local"), (A{{"route", T::Text, true}}));
  EXPECT_EQ(args("reveal_file"), (A{{"path", T::Text, false}}));
  EXPECT_TRUE(args("take_pending_route").empty());
}

TEST(Dispatcher, MatchesNamesExactly) {
  // Atomic because the handler runs on a thread of the app while the test reads the count from its
  // own.
  std::atomic<int> runs{0};
  std::vector<CommandEntry> table = {
      {"probe", {}, CommandEntry::Guard::None, CommandEntry::Kind::Sync, [&](const vfw::Invoke& inv) {
         ++runs;
         inv.resolve("ran");
       }},
      {"later", {}, CommandEntry::Guard::None, CommandEntry::Kind::Sync, {}},
  };
  // The eighth name is six bytes long with a NUL at the end. A comparison that stopped at the NUL
  // would take it for "probe", so it checks that the whole length counts.
  const std::vector<std::string> names = {"probe", "Probe", "PROBE", "probe ", " probe", "prob", "probes",
                                          std::string("probe\0", 6), "later"};
  // The lambda refers to the table, which therefore has to be declared before app and outlive it.
  auto app = make_app([&](const vfw::Invoke& inv) { return vmr::dispatch_from(table, inv); }, allow_local(names));
  {
    // The block ends the harness before wait_sole_owner is called on app. The other tests that
    // build an app keep the same order.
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
  // Nine names were sent and one was an exact match. A second run would mean that some variant had
  // reached the handler even if its answer looked right.
  EXPECT_EQ(runs.load(), 1);
  wait_sole_owner(app);
}

TEST(Dispatcher, DecodesDeclaredArgumentsBeforeTheCommandRuns) {
  using T = CommandArg::Type;
  std::atomic<int> runs{0};
  std::vector<CommandEntry> table = {
      {"probe",
       {{"name", T::Text}, {"flag", T::Bool, true}, {"count", T::Integer, true}, {"body", T::Any, true},
        {"need", T::Any, true}},
       CommandEntry::Guard::None,
       CommandEntry::Kind::Sync,
       [&](const vfw::Invoke& inv) {
         // Counted before anything is read, so a call that gets into the handler shows up even if
         // it fails later.
         ++runs;
         // The optional getters give two layers: the outer one is the decoding result, the inner
         // one is empty when the key is absent or null. That is why the value is read with two
         // stars.
         auto flag = inv.optional_bool("flag");
         auto count = inv.optional_i64("count");
         auto body = inv.optional_any("body");
         // The outer layers are dereferenced unchecked. This relies on the dispatcher having
         // refused a missing or mistyped argument before the handler was entered.
         inv.resolve(Json{{"name", *inv.required_string("name")},
                          {"flag", flag->has_value() ? Json(**flag) : Json()},
                          {"count", count->has_value() ? Json(**count) : Json()},
                          {"body", body->has_value() ? **body : Json("none")}});
       }},
      {"needs_any", {{"value", T::Any}}, CommandEntry::Guard::None, CommandEntry::Kind::Sync,
       [&](const vfw::Invoke& inv) { inv.resolve(*inv.required_any("value")); }},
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
  // Keys match by case, so "Name" does not supply "name". Null is a type error for required text,
  // counts as absent for an optional argument, and is a real value for a required Any, where only
  // a missing key fails. 18446744073709551615 is an integer but exceeds the i64 maximum of
  // 9223372036854775807, so it is reported as an invalid value and not an invalid type. The
  // undeclared "extra" key is ignored.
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
      // Only successful probe calls should raise the counter, which makes three of the fourteen
      // cases. needs_any has its own handler that does not count.
      if (c.status == 200 && std::string(c.cmd) == "probe") ++want_runs;
    }
    EXPECT_EQ(runs.load(), want_runs) << "a call with bad arguments ran the command";
  }
  wait_sole_owner(app);
}

TEST(Dispatcher, ProductCommandsUseTheSameDecoding) {
  // This goes through the real dispatch_command with no extra grants, so the local window's right
  // to call reveal_file comes from the app as make_app sets it up.
  auto app = make_app(vmr::dispatch_command);
  {
    vfw::headless::HeadlessHarness h(app);
    // Both calls fail while decoding, so no path reaches the file check. The messages have the
    // form that dispatch_from gave for probe, with only the names and the value changed.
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
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    // The predicate covers spurious wake-ups and a gate opened before the wait began. The
    // 30-second limit keeps a failed test from hanging: after it the wait simply returns, open or
    // not.
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex so that a waiter between testing it and falling asleep
      // cannot miss the wake-up. Nothing closes the gate again.
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Each counter goes up only when the code finds itself on the expected kind of thread, so a step
// on the wrong thread shows as a total that is too low.
struct Threads {
  std::atomic<int> async_on_worker{0}, blocking_on_pool{0}, resumed_on_worker{0}, sync_on_ui{0};
};

// The invoke is taken by value so that the coroutine's frame keeps its own copy across the
// suspension. The gate and counters are only pointed to and must outlive every call.
vfw::Task slow_command(vfw::Invoke inv, Gate* gate, Threads* seen) {
  vfw::Runtime& rt = inv.app().runtime();
  if (rt.on_worker()) ++seen->async_on_worker;
  // co_await suspends the coroutine while the pool thread waits at the gate, which leaves the
  // worker free for other commands. The lambda's 1 comes back as waited and ends up in the answer.
  int waited = co_await rt.blocking([gate, seen, &rt] {
    if (rt.on_blocking_pool()) ++seen->blocking_on_pool;
    gate->wait();  // stands for a sleep, an HTTP call or a dialog
    return 1;
  });
  // Checked again after the wait, because the coroutine must come back to a worker and not carry
  // on along the pool thread that finished the work.
  if (rt.on_worker()) ++seen->resumed_on_worker;
  inv.resolve(Json{{"slow", waited}});
}

}  // namespace

TEST(Dispatcher, AsyncCommandThatWaitsDoesNotBlockOtherCalls) {
  // The gate and counters are declared before the app, since the handlers and the suspended
  // coroutines refer to them.
  Gate gate;
  Threads seen;
  using K = CommandEntry::Kind;
  using G = CommandEntry::Guard;
  std::vector<CommandEntry> table = {
      {"slow", {}, G::None, K::Async, [&](const vfw::Invoke& inv) { slow_command(inv, &gate, &seen); }},
      {"fast_async", {}, G::None, K::Async, [&](const vfw::Invoke& inv) {
         if (inv.app().runtime().on_worker()) ++seen.async_on_worker;
         inv.resolve("fast_async");
       }},
      {"fast_sync", {}, G::None, K::Sync, [&](const vfw::Invoke& inv) {
         if (inv.app().on_ui_thread()) ++seen.sync_on_ui;
         inv.resolve("fast_sync");
       }},
  };
  auto app = make_app([&](const vfw::Invoke& inv) { return vmr::dispatch_from(table, inv); },
                      allow_local({"slow", "fast_async", "fast_sync"}));
  {
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    // More waiting commands than the runtime has workers.
    std::vector<std::future<vfw::IpcResponse>> slow;
    for (int i = 0; i < 8; ++i) slow.push_back(invoke_async(app, "local", kLocalPage, "slow", "{}"));
    // These two calls wait for their answers while the gate is still closed. If a slow command
    // held its worker, fast_async would find none free and get no answer until the waits ran out.
    auto a = h.invoke("local", kLocalPage, "fast_async", "{}");
    auto s = h.invoke("local", kLocalPage, "fast_sync", "{}");
    EXPECT_EQ(body_json(a), Json("fast_async"));
    EXPECT_EQ(body_json(s), Json("fast_sync"));
    // A zero timeout only polls. No slow call may have answered yet, which shows that the fast
    // ones really overtook them.
    for (auto& f : slow) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // All eight waits run side by side on the blocking pool (none queues behind another).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The eight calls may still be on their way to the pool, so the count is polled. The 20-second
    // limit is shorter than the gate's 30 seconds.
    while (seen.blocking_on_pool.load() < 8 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(seen.blocking_on_pool.load(), 8);
    gate.release();
    for (auto& f : slow) {
      // Asserted before get(), which would otherwise block without limit on a call that never
      // answers.
      ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      auto r = f.get();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(body_json(r), (Json{{"slow", 1}}));
    }
  }
  // Eight slow commands and one fast_async make nine.
  EXPECT_EQ(seen.async_on_worker.load(), 9);
  EXPECT_EQ(seen.blocking_on_pool.load(), 8);
  EXPECT_EQ(seen.resumed_on_worker.load(), 8);
  EXPECT_EQ(seen.sync_on_ui.load(), 1);
  wait_sole_owner(app);
}

// ---------------------------------------------------------------- reveal_file

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string. The unique
    // name keeps tests that run at the same time apart.
    std::string tmpl = (std::filesystem::temp_directory_path() / "reveal-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not report a failed removal by throwing, which matters inside a
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) {
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return. Two bytes are no full archive, so the accepted cases show that reveal_file does not
    // demand a valid one.
    std::ofstream(path / name) << "PK";
    return (path / name).string();
  }
};

}  // namespace

TEST(RevealFile, RevealsOnlyExistingZipFiles) {
  TempDir dir;
  // Has the right extension but is a folder, so a check of the name alone would let it through.
  std::filesystem::create_directory(dir.path / "x.zip");
  struct Case {
    std::string path;
    bool revealed;
  };
  // Only a last extension of exactly ".zip" in lower case counts: "archive.tar.zip" passes,
  // "report.zip.txt" does not. The name ".zip" is all stem with no extension by the rules of
  // std::filesystem, and the path with a trailing separator has an empty file name even though
  // diagnostics.zip exists.
  std::vector<Case> cases = {
      {dir.file("diagnostics.zip"), true},
      {dir.file("archive.tar.zip"), true},
      {dir.file("upper.ZIP"), false},
      {dir.file("mixed.Zip"), false},
      {(dir.path / "x.zip").string(), false},
      {(dir.path / "missing.zip").string(), false},
      {dir.file("noext"), false},
      {dir.file("report.zip.txt"), false},
      {dir.file("report.zipx"), false},
      {dir.file(".zip"), false},
      {(dir.path / "diagnostics.zip" / "").string(), false},
      {"", false},
  };
  auto app = make_app(vmr::dispatch_command);
  // The recording opener stands in for the file manager and notes the paths it is given. The cast
  // would yield null for another kind of opener, hence the assertion.
  auto opener = std::dynamic_pointer_cast<vfw::headless::RecordingOpener>(app->facilities().impls.opener);
  ASSERT_TRUE(opener);
  {
    vfw::headless::HeadlessHarness h(app);
    for (const auto& c : cases) {
      auto r = h.invoke("local", kLocalPage, "reveal_file", Json{{"path", c.path}}.dump());
      if (c.revealed) {
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(body_json(r), Json()) << c.path;
      } else {
        EXPECT_EQ(r.status, 400) << c.path;
        // Each refusal gives the same message, whether the path is missing, a folder, empty or of
        // the wrong extension.
        EXPECT_EQ(body_json(r), Json("找不到这个文件")) << c.path;
      }
    }
    // When the file manager cannot be opened.
    {
      std::lock_guard lk(opener->mu);
      opener->fail = true;
    }
    // Uses a path that was accepted above, so the different message can only come from the
    // opener's failure.
    auto r = h.invoke("local", kLocalPage, "reveal_file", Json{{"path", cases[0].path}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_json(r), Json("没能打开所在文件夹"));
  }
  // Two accepted cases give two entries in call order. Neither the refused paths nor the call with
  // the failing opener may add one.
  std::vector<std::filesystem::path> want = {cases[0].path, cases[1].path};
  EXPECT_EQ(opener->revealed, want);
  wait_sole_owner(app);
}

TEST(RevealFile, OnlyTheLocalWindowMayCallIt) {
  TempDir dir;
  // The file exists and has an accepted name, so the refusals below are due to the caller and not
  // to the path.
  std::string zip = dir.file("d.zip");
  auto app = make_app(vmr::dispatch_command);
  {
    vfw::headless::HeadlessHarness h(app);
    // The main window is refused on the shell page and on the console page alike, with 403 from
    // the permission check instead of the 400 of a failed command.
    for (const std::string& page : {kShellPage, console_page()}) {
      auto r = h.invoke("main", page, "reveal_file", Json{{"path", zip}}.dump());
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(body_json(r), Json("Command reveal_file not allowed by ACL"));
    }
  }
  auto opener = std::dynamic_pointer_cast<vfw::headless::RecordingOpener>(app->facilities().impls.opener);
  EXPECT_TRUE(opener->revealed.empty());
  wait_sole_owner(app);
}
