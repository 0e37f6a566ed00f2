// The sign-in's commands and views in the program: auth_cancel and auth_start behind the
// shell-page guard, and the views a sign-in sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signin/signin_context.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"
#include "support/refused_threads.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

namespace {

// Checks shell_view_for, through which a sign-in's view becomes one of the main window. The
// waiting row carries code, address and expiry across, and signed_out appears with and without a
// message because the message is optional.
TEST(SignInViews, MapToTheMainWindowsViews) {
  using K = LoginView::Kind;
  const std::pair<LoginView, ShellView> cases[] = {
      {{K::starting, std::nullopt, {}, {}, 0}, ShellView::starting()},
      {{K::waiting, std::nullopt, "ABCD-EFGH", "https://x/device", 600}, ShellView::waiting("ABCD-EFGH", "https://x/device", 600)},
      {{K::finishing, std::nullopt, {}, {}, 0}, ShellView::finishing()},
      {{K::signed_out, std::nullopt, {}, {}, 0}, ShellView::signed_out()},
      {{K::signed_out, "已在浏览器里拒绝登录", {}, {}, 0}, ShellView::signed_out("已在浏览器里拒绝登录")},
      {{K::cancelled, "核对码多次输错，这次登录已取消", {}, {}, 0}, ShellView::cancelled("核对码多次输错，这次登录已取消")},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell_view_for(in), want) << phase_name(want.phase);
}

TEST(StartSignIn, AThreadThatCannotStartIsReportedAndLeavesNoSignInBehind) {
  auto refused = std::make_shared<std::atomic<int>>(0);
  // The fixture's thread starter refuses threads named "sign-in" and counts the refusals in the
  // shared counter.
  ShellFixture s({.hidden = false, .start_thread = test::refuse_threads_named("sign-in", refused)});
  const ShellView before = current_view(*s.shell);
  ::testing::internal::CaptureStderr();
  start_sign_in(s.app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("[shell] 起线程失败（sign-in）：Resource temporarily unavailable"));
  EXPECT_EQ(refused->load(), 1);
  // Nothing holds the login cell, so the next start begins a sign-in; the view is untouched.
  EXPECT_FALSE(s.shell->login.get());
  EXPECT_EQ(current_view(*s.shell), before);
  // A second refusal shows that this start got as far as asking for a thread again instead of
  // taking the failed one for a sign-in in progress.
  start_sign_in(s.app);
  EXPECT_EQ(refused->load(), 2);
}

TEST(AuthCancel, EmptiesTheCellSetsTheFlagAndShowsSignedOut) {
  ShellFixture s({.hidden = false});
  emit_view(*s.app, ShellView::waiting("ABCD-EFGH", "https://x/device", 600));
  // The test keeps its own pointer, so the cancel flag can still be read after the command has
  // emptied the cell.
  auto session = std::make_shared<LoginSession>();
  s.shell->login.with([&](auto& held) { held = session; });
  auto r = s.harness->invoke("main", kShellPage, "auth_cancel", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_TRUE(session->cancel.load());
  EXPECT_FALSE(s.shell->login.get());
  EXPECT_EQ(current_view(*s.shell), ShellView::signed_out());
  // With no sign-in in progress it still answers null and shows signed_out.
  emit_view(*s.app, ShellView::cancelled("x"));
  auto again = s.harness->invoke("main", kShellPage, "auth_cancel", "{}");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(current_view(*s.shell), ShellView::signed_out());
}

// Calls both commands from the local window's page while a sign-in is waiting. An error status
// alone would not prove much, so the flag, the cell and the view are checked as well: a refused
// command must leave them as they were.
TEST(AuthCommands, RefusedOutsideTheShellPage) {
  ShellFixture s({.hidden = false});
  show_local_window_now(s.app, std::nullopt);
  auto session = std::make_shared<LoginSession>();
  s.shell->login.with([&](auto& held) { held = session; });
  emit_view(*s.app, ShellView::waiting("ABCD-EFGH", "https://x/device", 600));
  for (const char* cmd : {"auth_cancel", "auth_start"}) {
    auto r = s.harness->invoke("local", kLocalPage, cmd, "{}");
    EXPECT_NE(r.status, 200) << cmd;
  }
  EXPECT_FALSE(session->cancel.load());
  EXPECT_EQ(s.shell->login.get(), session);
  EXPECT_EQ(current_view(*s.shell).phase, ShellView::Phase::Waiting);
}

}  // namespace
