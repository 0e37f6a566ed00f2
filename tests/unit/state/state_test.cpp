// The program's shared state: the required look-ups of AppState and Shell, and handing work
// off the UI thread to a named thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/threads.hpp"
#include "state/state.hpp"
#include "support/ipc_test_support.hpp"
#include "support/shell_fixture.hpp"

using namespace vmr;
using vmr::test::ShellFixture;

TEST(StartUpDeathTest, RequiredLookupOfAMissingStateStopsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An application that set-up has not run for: neither record is there.
  auto app = ipc_test::make_app(nullptr);
  EXPECT_EXIT(app_state(*app), ::testing::ExitedWithCode(101), "AppState");
  EXPECT_EXIT(shell_state(*app), ::testing::ExitedWithCode(101), "Shell");
}

TEST(StartUp, RunOffUiThreadHandsOffOnlyFromTheUiThread) {
  // Threads named "show-local" cannot start.
  ShellFixture f({.start_thread = [](const std::string& name, std::function<void()> body) -> Status {
    if (name == "show-local") return fail_text("Resource temporarily unavailable (os error 11)");
    return spawn_thread(name, std::move(body));
  }});
  auto& app = f.app;
  // start_shell records the UI thread; in this test the loop thread plays that role.
  f.on_ui([] { set_ui_thread_id(std::this_thread::get_id()); });
  if (ui_thread_id() != std::optional<std::thread::id>()) {
    std::thread::id loop_id;
    f.on_ui([&] { loop_id = std::this_thread::get_id(); });
    if (*ui_thread_id() != loop_id) GTEST_SKIP() << "the UI thread id was already set by another test";
  }
  // From another thread: runs inline.
  std::thread::id ran_on;
  run_off_ui_thread(*app, "tray-open", [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // From the UI thread: returns at once, the action runs on a thread with the given name.
  std::promise<std::string> name;
  f.on_ui([&] { run_off_ui_thread(*app, "tray-open", [&] { name.set_value(current_thread_name()); }); });
  auto fut = name.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "tray-open");

  // A thread that cannot start: one line, the action is dropped.
  bool ran = false;
  ::testing::internal::CaptureStderr();
  f.on_ui([&] { run_off_ui_thread(*app, "show-local", [&] { ran = true; }); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran);
  EXPECT_THAT(err, ::testing::HasSubstr("[shell] 起线程失败（show-local）：Resource temporarily unavailable"));
}
