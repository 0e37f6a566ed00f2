// The gate to the UI thread: who the UI thread is, asking it for an answer, and what becomes
// of an ask when the loop ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "app/wiring.hpp"
#include "state/state.hpp"
#include "support/ipc_test_support.hpp"

using namespace ipc_test;

namespace {

vfw::AppHandle app_with_local_window() {
  auto app = make_app(nullptr);
  vfw::WindowBuild local;
  local.label = "local";
  local.page = vfw::PageTarget::local("index.html");
  EXPECT_TRUE(app->create_window(local));
  return app;
}

}  // namespace

TEST(UiGate, TheLoopThreadIsTheUiThreadForFrameworkAndProgram) {
  auto app = make_app(nullptr);
  {
    vfw::headless::HeadlessHarness h(app);
    std::thread::id loop;
    bool framework_says = false, program_says = false, app_says = false;
    h.on_ui([&] {
      loop = std::this_thread::get_id();
      framework_says = vfw::on_ui_thread();
      program_says = vmr::on_ui_thread_or_unknown();
      app_says = app->on_ui_thread();
    });
    EXPECT_TRUE(framework_says);
    EXPECT_TRUE(program_says);
    EXPECT_TRUE(app_says);
    EXPECT_EQ(vfw::ui_thread_id(), loop);
    EXPECT_EQ(vmr::ui_thread_id(), loop);
    EXPECT_FALSE(vfw::on_ui_thread());
    EXPECT_FALSE(vmr::on_ui_thread_or_unknown());
    EXPECT_FALSE(app->on_ui_thread());
  }
  wait_sole_owner(app);
}

TEST(UiGate, AnAskRunsOnTheLoopAndAnswers) {
  auto app = app_with_local_window();
  {
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    std::thread::id loop;
    h.on_ui([&] { loop = std::this_thread::get_id(); });
    std::thread::id ran_on;
    auto st = app->run_on_ui_sync([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(ran_on, loop);
    // A window read from another thread is answered by the loop.
    auto url = app->get_window("local").url();
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->to_string(), "vmr-app://localhost/index.html");
  }
  wait_sole_owner(app);
}

TEST(UiGate, AskAfterTheLoopEndedFailsInsteadOfHanging) {
  auto app = app_with_local_window();
  auto window = app->get_window("local");
  {
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    app->request_exit(0);
    EXPECT_EQ(h.exit_code(), 0);
  }
  auto asked = std::async(std::launch::async, [&] {
    bool ran = false;
    auto st = app->run_on_ui_sync([&] { ran = true; });
    auto url = window.url();
    return std::make_tuple(st.ok(), ran, url.ok() ? std::string() : url.error().text());
  });
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "an ask hung after the loop ended";
  auto [ok, ran, url_error] = asked.get();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ran);
  EXPECT_EQ(url_error, vfw::kLoopEndedText);
  window = vfw::Window();  // the handle holds the application too
  wait_sole_owner(app);
}

TEST(UiGate, ChangesAfterTheLoopEndedFailInsteadOfAnsweringSuccess) {
  auto app = app_with_local_window();
  auto window = app->get_window("local");
  auto& backend = dynamic_cast<vfw::headless::HeadlessBackend&>(app->backend());
  vfw::headless::HeadlessWindowState before;
  {
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    h.on_ui([&] { before = backend.window("local")->state(); });
    app->request_exit(0);
    EXPECT_EQ(h.exit_code(), 0);
  }
  vfw::Cookie cookie;
  cookie.name = "session";
  cookie.value = "v";
  cookie.domain = "127.0.0.1";
  const struct Case {
    const char* name;
    std::function<vfw::Status()> change;
  } cases[] = {
      {"set_cookie", [&] { return window.set_cookie(cookie); }},
      {"delete_cookie", [&] { return window.delete_cookie(cookie); }},
      {"navigate", [&] { return window.navigate(*vmr::Url::parse("vmr-app://localhost/other.html")); }},
      {"reload", [&] { return window.reload(); }},
      {"eval", [&] { return window.eval("1"); }},
      {"show", [&] { return window.show(); }},
  };
  for (const auto& c : cases) {
    auto st = c.change();
    ASSERT_FALSE(st.ok()) << c.name << " answered success with no loop to run it";
    EXPECT_EQ(st.error().text(), vfw::kLoopEndedText) << c.name;
  }
  // Nothing reached the window (no loop runs: read directly).
  const auto& after = backend.window("local")->state();
  EXPECT_EQ(after.cookies.size(), before.cookies.size());
  EXPECT_EQ(after.navigations, before.navigations);
  EXPECT_EQ(after.scripts, before.scripts);
  EXPECT_EQ(after.reloads, before.reloads);
  EXPECT_EQ(after.show_calls, before.show_calls);
  window = vfw::Window();  // the handle holds the application too
  wait_sole_owner(app);
}

TEST(UiGate, AskWaitingWhenTheLoopEndsIsReleased) {
  auto app = app_with_local_window();
  std::promise<void> busy, release;
  auto release_fut = release.get_future().share();
  std::future<bool> asked;
  {
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    // The loop is busy; an ask queues behind that work; the loop is told to end meanwhile.
    app->run_on_ui([&busy, release_fut] {
      busy.set_value();
      release_fut.wait();
    });
    busy.get_future().wait();
    std::promise<void> queued;
    asked = std::async(std::launch::async, [&] {
      queued.set_value();
      return app->run_on_ui_sync([] {}).ok();
    });
    queued.get_future().wait();
    h.backend().request_exit(0);  // the loop ends as soon as the busy work returns
    release.set_value();
    EXPECT_EQ(h.exit_code(), 0);
  }
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the waiting ask hung";
  // The loop ended before it could run the ask (queued behind the busy work, or made after the
  // end): the ask reports that instead of waiting for ever.
  EXPECT_FALSE(asked.get());
  wait_sole_owner(app);
}

// A read that needs the loop to turn (the cookie store answers asynchronously), asked on the
// UI thread, stops the process with a diagnostic when the check is on (debug builds).
TEST(UiGateDeathTest, BlockingAskOnTheUiThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        vfw::set_blocking_ask_check(true);
        auto app = app_with_local_window();
        vfw::headless::HeadlessHarness h(app);
        h.on_ui([&] { (void)app->get_window("local").cookies_for(*vfw::Url::parse("https://example.com/")); });
      },
      "\\[shell\\] UI 线程上发出了阻塞的请求：Window::cookies_for");
}

TEST(UiGate, BlockingAskCheckSparesOtherThreadsAndDirectReads) {
  const bool was = vfw::blocking_ask_check();
  vfw::set_blocking_ask_check(true);
  auto app = app_with_local_window();
  {
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    auto w = app->get_window("local");
    // From another thread the same read is fine: the loop answers it.
    EXPECT_TRUE(w.cookies_for(*vfw::Url::parse("https://example.com/")).ok());
    // A direct read on the UI thread is answered inline.
    bool visible_ok = false;
    h.on_ui([&] { visible_ok = w.is_visible().ok(); });
    EXPECT_TRUE(visible_ok);
  }
  vfw::set_blocking_ask_check(was);
  wait_sole_owner(app);
}

TEST(QuitSignals, ArriveAsWorkOnTheUiThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::thread::id>> seen;
  auto context = vmr::build_shell_context(vmr::kBuiltInConsoleUrl);
  ASSERT_TRUE(context);
  vfw::Builder builder;
  builder.on_quit_signal([&](vfw::AppHandle, int signo) {
    std::lock_guard lk(mu);
    seen.emplace_back(signo, std::this_thread::get_id());
    cv.notify_all();
  });
  auto app = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                           vfw::headless::make_recording_facilities());
  ASSERT_TRUE(app);
  {
    vfw::headless::HeadlessHarness h(*app);
    h.wait_ready();
    std::thread::id loop;
    h.on_ui([&] { loop = std::this_thread::get_id(); });
    const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP};
    for (size_t i = 0; i < signals.size(); ++i) {
      ASSERT_EQ(::raise(signals[i]), 0);
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen.size() == i + 1; }))
          << "signal " << signals[i] << " did not reach the handler";
      EXPECT_EQ(seen[i].first, signals[i]);
      EXPECT_EQ(seen[i].second, loop) << "the handler ran outside the UI thread";
    }
  }
  wait_sole_owner(*app);
}
