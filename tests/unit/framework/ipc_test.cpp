// Page calls that go wrong before any command runs, and the events facility.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>
#include <mutex>
#include <thread>
#include <tuple>

#include "app/commands.hpp"
#include "support/ipc_test_support.hpp"

using namespace ipc_test;
using vfw::Json;

namespace {

// Follows page calls from the request to the command handler, and events from emit to the scripts
// run in a window. CountingDispatcher takes the handler's place and echoes the arguments, so an
// unchanged count proves that a call was refused earlier; RecordingBody does the same for reading
// the body. The tests send requests through a HeadlessHarness in an inner scope, so the harness is
// gone before wait_sole_owner is called on the app. Handlers and readers capture local objects by
// pointer or reference, so those objects have to outlive the calls.
struct CountingDispatcher {
  std::atomic<int> calls{0};
  vfw::CommandHandler handler() {
    return [this](const vfw::Invoke& inv) {
      ++calls;
      inv.resolve(Json{{"args", inv.args()}});
      return true;
    };
  }
};

// The surrounding object counts as a level too, so the text nests depth + 1 levels: nested(127)
// sits exactly at the limit of 128 and nested(128) is the first to go over it.
std::string nested(size_t depth) { return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

}  // namespace

TEST(IpcBadInput, IsRefusedBeforeTheDispatcher) {
  CountingDispatcher counting;
  auto app = make_app(counting.handler());
  const size_t limit = 16u * 1024 * 1024;
  struct Case {
    std::string name;
    std::string label, page, command, body;
    int status;
    Json answer;
  };
  const std::string not_json = "invalid args for command `take_pending_route`: the request body is not JSON";
  const std::string not_object = "invalid args for command `take_pending_route`: expected a JSON object";
  const std::string too_deep =
      "invalid args for command `take_pending_route`: the arguments nest deeper than 128 levels";
  // The status tells the kinds of refusal apart: 400 for a body or command name that cannot be
  // used, 413 for size, and 403 when the window, page or command is not admitted. The oversized
  // body wraps 16 MiB of padding in 10 bytes of JSON, so it is only 10 bytes too long.
  std::vector<Case> cases = {
      {"truncated JSON", "local", kLocalPage, "take_pending_route", "{\"a\":", 400, not_json},
      {"text, not JSON", "local", kLocalPage, "take_pending_route", "path=/x", 400, not_json},
      {"two values", "local", kLocalPage, "take_pending_route", "{} {}", 400, not_json},
      {"invalid UTF-8", "local", kLocalPage, "take_pending_route", "{\"a\":\"\xff\xfe\"}", 400, not_json},
      {"array", "local", kLocalPage, "take_pending_route", "[1,2]", 400, not_object},
      {"number", "local", kLocalPage, "take_pending_route", "5", 400, not_object},
      {"string", "local", kLocalPage, "take_pending_route", "\"{}\"", 400, not_object},
      {"boolean", "local", kLocalPage, "take_pending_route", "true", 400, not_object},
      {"nested 129 levels", "local", kLocalPage, "take_pending_route", nested(128), 400, too_deep},
      {"nested 100000 levels", "local", kLocalPage, "take_pending_route", nested(100000), 400, too_deep},
      {"over 16 MiB", "local", kLocalPage, "take_pending_route",
       "{\"pad\":\"" + std::string(limit, 'x') + "\"}", 413, "request body too large"},
      {"empty command name", "local", kLocalPage, "", "{}", 400, "missing command name"},
      {"unknown command", "local", kLocalPage, "no_such_command", "{}", 403,
       "Command no_such_command not allowed by ACL"},
      {"letter case", "local", kLocalPage, "Take_Pending_Route", "{}", 403,
       "Command Take_Pending_Route not allowed by ACL"},
      {"unknown facility", "local", kLocalPage, "shell|execute", "{}", 403, "Command shell|execute not allowed by ACL"},
      {"page of no window", "", kLocalPage, "take_pending_route", "{}", 403,
       "Command take_pending_route not allowed by ACL"},
      {"unknown scheme page", "local", "file:///etc/index.html", "take_pending_route", "{}", 403,
       "Command take_pending_route not allowed by ACL"},
      {"look-alike local origin", "local", "vmr-app://localhost.evil/index.html", "take_pending_route", "{}", 403,
       "Command take_pending_route not allowed by ACL"},
      {"no page address", "local", "", "take_pending_route", "{}", 403,
       "Command take_pending_route not allowed by ACL"},
  };
  {
    vfw::headless::HeadlessHarness h(app);
    for (const auto& c : cases) {
      auto r = h.invoke(c.label, c.page, c.command, c.body);
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.content_type, "application/json") << c.name;
      EXPECT_EQ(body_json(r), c.answer) << c.name;
    }
    EXPECT_EQ(counting.calls.load(), 0) << "a refused call reached the dispatcher";

    // What does get through: no body, null, an object, 128 levels, brackets in text, exactly 16 MiB.
    struct Good {
      std::string body;
      Json args;
    };
    // The empty frame is 10 bytes long and position 8 lies between the two quotes of the value.
    // Inserting limit - 10 characters there makes the body exactly 16 MiB, the largest size still
    // accepted.
    std::string pad = "{\"pad\":\"\"}";
    pad.insert(8, std::string(limit - pad.size(), 'x'));
    ASSERT_EQ(pad.size(), limit);
    // The body with 1000 brackets keeps them inside a string, followed by an escaped quote. It
    // passes only if the depth count ignores string contents and does not take the escaped quote
    // for the end of the string.
    for (const auto& body : {std::string(), std::string("null"), std::string(" {\"k\":[1,{\"x\":null}]} "),
                             nested(127), "{\"s\":\"" + std::string(1000, '[') + "\\\"\"}", pad}) {
      auto r = h.invoke("local", kLocalPage, "take_pending_route", body);
      EXPECT_EQ(r.status, 200) << body.substr(0, 40);
    }
    auto r = h.invoke("local", kLocalPage, "take_pending_route", "");
    // A call without a body reaches the handler with an empty object as its arguments, not with
    // null.
    EXPECT_EQ(body_json(r), (Json{{"args", Json::object()}}));
    // Six bodies from the loop and the one call after it make seven.
    EXPECT_EQ(counting.calls.load(), 7);
  }
  wait_sole_owner(app);
}

namespace {

// A body reader that records whether and where it was used.
struct RecordingBody {
  explicit RecordingBody(std::string t) : text(std::move(t)) {}
  std::string text;
  std::atomic<int> reads{0};
  std::mutex mu;
  std::thread::id read_on;
  // The returned function keeps a pointer to this object, so the object has to live until the
  // request has been answered.
  vfw::IpcBodyReader reader() {
    return [this](size_t limit) -> vfw::Result<std::string> {
      ++reads;
      {
        // The read may happen on another thread than the one that later looks at read_on, so both
        // sides take the mutex.
        std::lock_guard lk(mu);
        read_on = std::this_thread::get_id();
      }
      // Hands over at most one byte more than the limit. That extra byte is enough to tell a body
      // that is too long from one that fits exactly, without passing on the rest.
      return text.substr(0, limit + 1);
    };
  }
};

}  // namespace

TEST(IpcOrigin, ACallFromAnotherOriginThanItsPageIsRefusedUnread) {
  CountingDispatcher counting;
  auto app = make_app(counting.handler());
  const std::string mismatch = "the calling page's origin does not match its window";
  struct Case {
    std::string name, label, page, origin;
    int status;
    std::string answer;
    bool readable;
  };
  // The sixth case breaks two rules at once, a command its page may not call and a foreign origin.
  // The ACL text it expects fixes the order: the command is checked before the origin.
  std::vector<Case> cases = {
      {"foreign site in the local window", "local", kLocalPage, "https://evil.example", 403, mismatch, false},
      {"opaque origin", "local", kLocalPage, "null", 403, mismatch, false},
      {"no Origin header", "local", kLocalPage, "", 403, mismatch, false},
      {"look-alike host", "local", kLocalPage, "vmr-app://localhost.evil", 403, mismatch, false},
      {"console origin in the local window", "local", kLocalPage, vmr::Url::parse(console_page())->origin_text(), 403,
       mismatch, false},
      {"refused command, foreign origin", "main", kShellPage, "https://evil.example", 403,
       "Command core_call not allowed by ACL", false},
      {"its own origin", "local", kLocalPage, "vmr-app://localhost", 200, "", true},
  };
  {
    vfw::headless::HeadlessHarness h(app);
    for (const auto& c : cases) {
      // The body is valid JSON, so nothing in its content could be the cause of a refusal.
      RecordingBody body{"{}"};
      // The case name selects the command here, so renaming that case in the table without
      // changing this comparison would send a different command.
      auto req = vfw::headless::page_call(c.label, c.page, c.name == "refused command, foreign origin" ? "core_call" : "take_pending_route", "");
      req.origin = c.origin;
      req.read_body = body.reader();
      // The counter runs on through the whole table, so each case compares with the value just
      // before its own call.
      int before = counting.calls.load();
      auto r = h.invoke_request(std::move(req));
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.readable, c.readable) << c.name;
      if (c.status != 200) {
        EXPECT_EQ(body_json(r), Json(c.answer)) << c.name;
        EXPECT_EQ(body.reads.load(), 0) << c.name << ": the body of a refused call was read";
        EXPECT_EQ(counting.calls.load(), before) << c.name;
      } else {
        EXPECT_EQ(body.reads.load(), 1) << c.name;
        EXPECT_EQ(counting.calls.load(), before + 1) << c.name;
      }
    }
  }
  wait_sole_owner(app);
}

TEST(IpcBody, ARefusedCallsBodyIsNeverReadAndAnAdmittedOneIsReadOffTheUiThread) {
  CountingDispatcher counting;
  auto app = make_app(counting.handler());
  {
    vfw::headless::HeadlessHarness h(app);
    std::thread::id loop;
    // Remembers the UI thread's id so that the thread that reads the body can be compared with it
    // further down.
    h.on_ui([&] { loop = std::this_thread::get_id(); });
    // Bodies that would fail to parse or be too large: a refusal must not get that far.
    for (const std::string& text : {std::string("{not json"), std::string(vfw::kMaxIpcBody + 10, '[')}) {
      // Four callers that are not admitted: the shell page with a command it may not use, an
      // unknown facility, a call that belongs to no window, and the console page asking for a
      // local command.
      for (const auto& [label, page, command] :
           {std::tuple{"main", kShellPage, "core_call"}, std::tuple{"local", kLocalPage, "shell|execute"},
            std::tuple{"", kLocalPage, "take_pending_route"}, std::tuple{"main", console_page(), "take_pending_route"}}) {
        RecordingBody body{text};
        auto req = vfw::headless::page_call(label, page, command, "");
        req.read_body = body.reader();
        auto r = h.invoke_request(std::move(req));
        EXPECT_EQ(r.status, 403) << command << " from " << page;
        EXPECT_EQ(body.reads.load(), 0) << command << " from " << page;
      }
    }
    EXPECT_EQ(counting.calls.load(), 0);

    // An admitted call: read once, off the UI thread; an over-long body is refused there.
    RecordingBody ok{R"({"k":1})"};
    auto req = vfw::headless::page_call("local", kLocalPage, "take_pending_route", "");
    req.read_body = ok.reader();
    auto r = h.invoke_request(std::move(req));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_json(r), (Json{{"args", {{"k", 1}}}}));
    EXPECT_EQ(ok.reads.load(), 1);
    {
      std::lock_guard lk(ok.mu);
      EXPECT_NE(ok.read_on, loop);
      // A default id would mean that no thread was recorded, and the comparison with the UI thread
      // would then pass without proving anything.
      EXPECT_NE(ok.read_on, std::thread::id());
    }
    // The text is 10 bytes over the maximum. The call itself is admitted, so the refusal can only
    // come after the reader has delivered its limit + 1 bytes.
    RecordingBody big{"{\"pad\":\"" + std::string(vfw::kMaxIpcBody, 'x') + "\"}"};
    req = vfw::headless::page_call("local", kLocalPage, "take_pending_route", "");
    req.read_body = big.reader();
    r = h.invoke_request(std::move(req));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(body_json(r), Json("request body too large"));
    // A body that cannot be read is a clean refusal, not a hang.
    req = vfw::headless::page_call("local", kLocalPage, "take_pending_route", "");
    req.read_body = [](size_t) -> vfw::Result<std::string> { return vmr::fail_text("stream closed"); };
    r = h.invoke_request(std::move(req));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_json(r), Json("the request body could not be read: stream closed"));
    // Only the call with the small valid body got as far as the handler; the over-long and the
    // unreadable one were admitted but stopped at the reading step.
    EXPECT_EQ(counting.calls.load(), 1);
  }
  wait_sole_owner(app);
}

// A call without a body needs no reading, but it never overtakes calls that came before it and
// are still being read (or were refused there): commands run in the order the calls came.
TEST(IpcBody, ACallWithoutABodyRunsInItsTurnBehindCallsStillBeingRead) {
  // The handler below refers to both objects, so they are declared before the app and are
  // destroyed after it.
  std::mutex mu;
  std::vector<std::string> ran;  // command and arguments, in the order the dispatcher saw them
  auto app = make_app([&](const vfw::Invoke& inv) {
    {
      // The lock covers only the list and is released before resolve, so no answer callback runs
      // while it is held.
      std::lock_guard lk(mu);
      ran.push_back(inv.command() + " " + inv.args().dump());
    }
    inv.resolve(nullptr);
    return true;
  });
  {
    vfw::headless::HeadlessHarness h(app);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Hands the request over on the UI thread and returns a future without waiting for the answer,
    // so several calls can be pending at once. The lambda uses req by reference, which relies on
    // on_ui finishing before it returns. The promise is shared because the answer may arrive after
    // this function has ended.
    auto call = [&](const std::string& command, vfw::IpcBodyReader reader) {
      auto done = std::make_shared<std::promise<vfw::IpcResponse>>();
      auto answer = done->get_future();
      auto req = vfw::headless::page_call("local", kLocalPage, command, "");
      req.read_body = std::move(reader);
      h.on_ui([&] { app->handle_ipc(std::move(req), [done](vfw::IpcResponse r) { done->set_value(std::move(r)); }); });
      return answer;
    };
    // Read slowly: held until the test lets it go.
    auto slow = call("take_pending_route", [released](size_t) -> vfw::Result<std::string> {
      released.wait();
      return std::string(R"({"n":1})");
    });
    // Refused by the reader (unreadable body), then one without a body.
    auto refused = call("take_pending_route", [released](size_t) -> vfw::Result<std::string> {
      released.wait();
      return vmr::fail_text("stream closed");
    });
    auto bare = call("take_pending_route", nullptr);
    // Released only once the three calls have been handed over. Earlier, the first could be
    // finished before the bare one arrived, and the order would prove nothing.
    release.set_value();
    EXPECT_EQ(slow.get().status, 200);
    EXPECT_EQ(refused.get().status, 400);
    EXPECT_EQ(bare.get().status, 200);
    // With nothing left in the reader, a call without a body runs with no arguments.
    EXPECT_EQ(call("take_pending_route", nullptr).get().status, 200);
    std::lock_guard lk(mu);
    // Three entries for four calls, because the one with the unreadable body never reaches the
    // handler. Had the bare call overtaken the slow one, the list would start with "{}" instead of
    // {"n":1}.
    EXPECT_EQ(ran, (std::vector<std::string>{R"(take_pending_route {"n":1})", "take_pending_route {}",
                                             "take_pending_route {}"}));
  }
  wait_sole_owner(app);
}

TEST(IpcBadInput, RejectionTextsCannotBreakOutOfScript) {
  auto app = make_app(nullptr);
  {
    vfw::headless::HeadlessHarness h(app);
    const std::string name = "x\"</script><script>alert(1)</script>\xe2\x80\xa8";
    auto r = h.invoke("local", kLocalPage, name, "{}");
    EXPECT_EQ(r.status, 403);
    // Decoding the answer gives back the exact name, so the escaping loses nothing.
    EXPECT_EQ(body_json(r), Json("Command " + name + " not allowed by ACL"));
    // The answer is plain ASCII JSON: no raw '<' line separators or quotes to end a string.
    for (unsigned char c : r.body) EXPECT_LT(c, 0x80);
    EXPECT_EQ(r.body.find("\xe2\x80\xa8"), std::string::npos);
  }
  wait_sole_owner(app);
}

TEST(Events, ListenersReceiveEventsUntilTheyStop) {
  auto app = make_app(vmr::dispatch_command);
  {
    vfw::headless::HeadlessHarness h(app);
    h.on_ui([&] {
      vfw::WindowBuild local;
      local.label = "local";
      local.page = vfw::PageTarget::local("index.html");
      ASSERT_TRUE(app->create_window(local));
      vfw::WindowBuild main;
      main.label = "main";
      main.page = vfw::PageTarget::local("shell.html");
      ASSERT_TRUE(app->create_window(main));
    });
    // Copies the list on the UI thread, so the checks work on a snapshot that later events do not
    // change.
    auto scripts = [&](const std::string& label) {
      std::vector<std::string> out;
      h.on_ui([&] { out = h.backend().window(label)->state().scripts; });
      return out;
    };
    // Stopping a subscription that never existed changes nothing.
    EXPECT_EQ(h.invoke("local", kLocalPage, "event|unlisten", R"({"event":"status"})").status, 200);
    h.on_ui([&] { app->emit("status", 1); });
    EXPECT_TRUE(scripts("local").empty());

    EXPECT_EQ(h.invoke("local", kLocalPage, "event|listen", R"({"event":"status"})").status, 200);
    EXPECT_EQ(h.invoke("main", kShellPage, "event|listen", R"({"event":"shell-view"})").status, 200);
    // Three sends leave one script in each window: "status" reaches only the local window,
    // "shell-view" only the main one, and the last finds no subscription although it names its
    // window.
    h.on_ui([&] {
      app->emit("status", Json{{"text", "</script>\xe2\x80\xa8"}});
      app->emit("shell-view", "signed_in");
      app->emit_to("main", "status", 2);  // main does not listen for it
    });
    auto local_scripts = scripts("local");
    ASSERT_EQ(local_scripts.size(), 1u);
    EXPECT_NE(local_scripts[0].find("\"status\""), std::string::npos);
    // The payload goes in as JSON text: U+2028 escaped, so it cannot end the script's line.
    EXPECT_NE(local_scripts[0].find(R"({"text":"</script>\u2028"})"), std::string::npos) << local_scripts[0];
    EXPECT_EQ(local_scripts[0].find("\xe2\x80\xa8"), std::string::npos);
    ASSERT_EQ(scripts("main").size(), 1u);

    // A page emits to another window through the facility.
    EXPECT_EQ(h.invoke("local", kLocalPage, "event|emit_to", R"({"event":"shell-view","target":"main","payload":3})")
                  .status,
              200);
    // The first script in the main window came from "signed_in", so the payload 3 sent by the
    // other page is at index 1.
    ASSERT_EQ(scripts("main").size(), 2u);
    EXPECT_NE(scripts("main")[1].find("\"shell-view\",3"), std::string::npos);
    auto r = h.invoke("local", kLocalPage, "event|emit_to", R"({"event":"shell-view"})");
    EXPECT_EQ(body_json(r), Json("command event|emit_to missing required key target"));
    r = h.invoke("local", kLocalPage, "event|listen", R"({"event":7})");
    EXPECT_EQ(body_json(r),
              Json("invalid args `event` for command `event|listen`: invalid type: integer `7`, expected a string"));

    // Two subscriptions need two stops; a new page drops them all.
    EXPECT_EQ(h.invoke("local", kLocalPage, "event|listen", R"({"event":"status"})").status, 200);
    EXPECT_EQ(h.invoke("local", kLocalPage, "event|unlisten", R"({"event":"status"})").status, 200);
    h.on_ui([&] { app->emit("status", 3); });
    EXPECT_EQ(scripts("local").size(), 2u);
    EXPECT_EQ(h.invoke("local", kLocalPage, "event|unlisten", R"({"event":"status"})").status, 200);
    h.on_ui([&] { app->emit("status", 4); });
    EXPECT_EQ(scripts("local").size(), 2u);
    EXPECT_EQ(h.invoke("main", kShellPage, "event|listen", R"({"event":"status"})").status, 200);
    // The main window now listens to both events. The page change has to come before the two
    // sends, and the count staying at 2 shows that it removed both subscriptions.
    h.on_ui([&] { app->page_changed("main"); app->emit("status", 5); app->emit("shell-view", "x"); });
    EXPECT_EQ(scripts("main").size(), 2u);
  }
  wait_sole_owner(app);
}
