// Signing out against the web-service simulator and the core simulator as real processes, on
// the headless backend whose dialogs the test answers: the confirmation, the revocation seen
// by the service, the forgotten session, the console cookies, the unpairing, the badge, the
// view; cancelling; a caller that is not the console; the tray's road.
#include <gtest/gtest.h>

#include "auth/auth_client.hpp"
#include "auth/http_agent.hpp"
#include "integration/console_app_support.hpp"
#include "integration/core_sim_support.hpp"
#include "integration/service_sim_support.hpp"
#include "platform/fake/credential_store.hpp"
#include "signout/signout.hpp"
#include "tray/tray.hpp"

using namespace vmr;
using vmr::test::ConsoleApp;
using vmr::test::error_of;
using vmr::test::eventually;
using Json = vfw::Json;

namespace {

// Saved by sign_in_locally and compared whole afterwards. Its refresh token is also written out in
// the expected revoke body and in the search for secrets in stderr, so change them together.
const StoredSession kStored{"rt-stored-1", std::string("sess-1")};

// A test calls start_all first: client_, store_ and console_ are null until then. After that the
// window's state is reached through the harness's on_ui.
class SignOutSim : public test::CoreSimTest {
 protected:
  // Returns void because ASSERT_* needs it. The service starts first, since its origin goes into
  // both the auth client and the console.
  void start_all() {
    ASSERT_TRUE(service_.start());
    // Comes before start(), since a process takes its environment when it starts. The disconnect
    // test looks for a BODY line in the core's log.
    set_env("VMR_SIM_LOG_BODIES", "1");
    start();
    ASSERT_TRUE(wait_ready());
    client_ = std::make_shared<HttpAuthClient>(service_.origin() + "/api/v1/desktop-auth", make_sign_in_agent("0.3.6"));
    store_ = std::make_shared<CredentialSessionStore>(credential_);
    console_ = std::make_unique<ConsoleApp>(link_, service_.origin(), client_, store_);
    // The console's web-session cookie and a badge, as after entering the console.
    auto main = console_->main_window();
    console_->harness->on_ui([&] {
      vfw::Cookie c;
      c.name = "vmr_console";
      c.value = "web-session-value";
      c.domain = "127.0.0.1";
      c.http_only = true;
      main->state().cookies.push_back(c);
    });
    auto badge = console_->call("set_badge", {{"count", 5}});
    ASSERT_EQ(badge.status, 200) << badge.body;
    // Proves the starting point: without a badge here, the later checks that it is gone would pass
    // for nothing.
    ASSERT_TRUE(overlay_set());
  }

  // The console goes first, while the service and the core it was built on still exist. One test
  // has already stopped the service itself, so stop() must bear a second call.
  void TearDown() override {
    console_.reset();
    service_.stop();
    CoreSimTest::TearDown();
  }

  // Writes straight to the store and the token cache, so no sign-in request reaches the service.
  // Without the access token only the stored session is left, as after a restart, and a revocation
  // has to use the refresh token.
  void sign_in_locally(bool with_access_token) {
    ASSERT_TRUE(store_->save_session(kStored));
    if (with_access_token) console_->shell->token_cache.store("at-live-1");
  }

  // Filters the service's own record of requests, so it shows what arrived and not what the client
  // meant to send. An entry without a path counts as no match.
  std::vector<Json> revokes() {
    std::vector<Json> out;
    for (const auto& r : service_.requests())
      if (r.value("path", "") == "/api/v1/desktop-auth/revoke") out.push_back(r);
    return out;
  }
  bool cookie_present() {
    bool present = false;
    auto main = console_->main_window();
    // The result is read straight after on_ui, so these helpers count on the lambda having run by
    // the time it returns.
    console_->harness->on_ui([&] { present = !main->state().cookies.empty(); });
    return present;
  }
  bool overlay_set() {
    bool set = false;
    auto main = console_->main_window();
    console_->harness->on_ui([&] { set = main->state().overlay.has_value(); });
    return set;
  }
  // Empty when the window has not navigated yet.
  std::string last_navigation() {
    std::string last;
    auto main = console_->main_window();
    console_->harness->on_ui([&] {
      if (!main->state().navigations.empty()) last = main->state().navigations.back();
    });
    return last;
  }
  ShellView::Phase phase() { return console_->shell->view.get().phase; }

  test::ServiceSim service_;
  std::shared_ptr<platform::FakeCredentialStore> credential_ = std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<HttpAuthClient> client_;
  std::shared_ptr<CredentialSessionStore> store_;
  // Declared last and so destroyed first, before the client and the store it uses.
  std::unique_ptr<ConsoleApp> console_;
};

}  // namespace

TEST_F(SignOutSim, CancelChangesNothing) {
  start_all();
  sign_in_locally(true);
  const ShellView::Phase before = phase();
  // The first value is the confirmation, the second the disconnect box. The answer is lined up
  // beforehand because call() comes back only with the command's reply, which waits for the
  // dialog.
  console_->dialogs().answer_confirm({false, false});
  auto r = console_->call("sign_out");
  ASSERT_EQ(r.status, 200) << r.body;
  // Cancelling is an ordinary answer with status 200, not an error.
  EXPECT_EQ(r.body, "false");

  // The dialog as shown.
  {
    auto& d = console_->dialogs();
    std::lock_guard lk(d.mu);
    ASSERT_EQ(d.confirms.size(), 1u);
    const auto& c = d.confirms[0];
    EXPECT_EQ(c.owner_label, "main");
    EXPECT_EQ(c.title, "Velmora");
    EXPECT_EQ(c.instruction, "退出登录？");
    EXPECT_EQ(c.content, "退出后，这台电脑仍会照常发布已安排的内容。");
    EXPECT_EQ(c.confirm_label, "退出登录");
    EXPECT_EQ(c.cancel_label, "取消");
    EXPECT_EQ(c.check_label, "同时断开这台电脑");
  }
  EXPECT_EQ(store_->load_session(), kStored);
  EXPECT_EQ(cached_access_token(console_->shell->token_cache), "at-live-1");
  EXPECT_TRUE(revokes().empty());
  EXPECT_TRUE(cookie_present());
  EXPECT_TRUE(overlay_set());
  EXPECT_EQ(phase(), before);
  EXPECT_EQ(log_count("POST /v1/unpair"), 0u);
}

TEST_F(SignOutSim, ConfirmWithDisconnectSignsOutEverywhere) {
  start_all();
  sign_in_locally(true);
  testing::internal::CaptureStderr();
  console_->dialogs().answer_confirm({true, true});
  auto r = console_->call("sign_out");
  // Taken before the first assertion, so a failing one cannot leave the capture running into later
  // tests.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "true");

  // Revoked with the access token alone: bearer and an empty object.
  auto rev = revokes();
  ASSERT_EQ(rev.size(), 1u);
  EXPECT_EQ(rev[0]["bearer"], true);
  EXPECT_EQ(rev[0]["body"], Json::object());
  // Forgotten here.
  EXPECT_EQ(store_->load_session(), std::nullopt);
  EXPECT_EQ(cached_access_token(console_->shell->token_cache), std::nullopt);
  EXPECT_FALSE(cookie_present());
  // The core was unpaired, its local logins kept.
  auto lines = log_lines();
  auto at = std::find(lines.begin(), lines.end(), "POST /v1/unpair");
  ASSERT_NE(at, lines.end());
  // The body is logged on the line after its request. Both checks against the end must pass before
  // at + 1 is read.
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), R"(BODY {"remove_local_logins":false})");
  // Asks the core itself, since the log shows only that the request arrived.
  auto status = core_request(*link_, "GET", "/v1/status", std::nullopt, 5);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["state"], "unpaired");
  // Badge gone, signed-out view without message, the local page loaded.
  EXPECT_FALSE(overlay_set());
  auto view = console_->shell->view.get();
  EXPECT_EQ(view.phase, ShellView::Phase::SignedOut);
  EXPECT_EQ(view.message, std::nullopt);
  EXPECT_EQ(last_navigation(), "vmr-app://localhost/shell.html");
  // No secret in the diagnostics.
  for (const char* secret : {"at-live-1", "rt-stored-1", "web-session-value"})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
}

TEST_F(SignOutSim, AfterARestartTheStoredRefreshTokenIsRevokedAndTheCoreStaysPaired) {
  start_all();
  sign_in_locally(false);
  console_->dialogs().answer_confirm({true, false});
  auto r = console_->call("sign_out");
  ASSERT_EQ(r.body, "true");
  auto rev = revokes();
  ASSERT_EQ(rev.size(), 1u);
  EXPECT_EQ(rev[0]["bearer"], false);
  EXPECT_EQ(rev[0]["body"], Json({{"refresh_token", "rt-stored-1"}}));
  EXPECT_EQ(store_->load_session(), std::nullopt);
  EXPECT_EQ(log_count("POST /v1/unpair"), 0u);
  EXPECT_EQ(phase(), ShellView::Phase::SignedOut);
}

TEST_F(SignOutSim, WithNothingToRevokeTheLocalStepsStillRun) {
  start_all();
  // Nobody signed in here, so there is neither token; the cookie and the badge come from
  // start_all.
  console_->dialogs().answer_confirm({true, false});
  auto r = console_->call("sign_out");
  ASSERT_EQ(r.body, "true");
  EXPECT_TRUE(revokes().empty());
  EXPECT_FALSE(cookie_present());
  EXPECT_FALSE(overlay_set());
  EXPECT_EQ(phase(), ShellView::Phase::SignedOut);
}

TEST_F(SignOutSim, WithTheServiceAndTheCoreDownTheComputerIsStillSignedOut) {
  start_all();
  sign_in_locally(true);
  service_.stop();
  stop();
  // The box is ticked so that the stopped core matters too, not just the stopped service.
  console_->dialogs().answer_confirm({true, true});
  auto r = console_->call("sign_out");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "true");
  EXPECT_EQ(store_->load_session(), std::nullopt);
  EXPECT_EQ(cached_access_token(console_->shell->token_cache), std::nullopt);
  EXPECT_FALSE(cookie_present());
  EXPECT_EQ(phase(), ShellView::Phase::SignedOut);
}

TEST_F(SignOutSim, WhenTheDialogCannotBeShownThePlainBoxAsksWithoutDisconnect) {
  start_all();
  sign_in_locally(true);
  auto& d = console_->dialogs();
  {
    // The lock ends with this block, before sign_out needs the dialogs.
    std::lock_guard lk(d.mu);
    d.fail_confirm = true;
  }
  struct Case {
    bool ok;
    const char* reply;
  } cases[] = {{false, "false"}, {true, "true"}};
  // The order matters: the refusal keeps the session (reply "false", still stored), which leaves
  // the second round one to sign out ("true", gone).
  for (const auto& c : cases) {
    d.answer_ok_cancel(c.ok);
    console_->show_console();
    auto r = console_->call("sign_out");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(store_->load_session().has_value(), !c.ok);
  }
  {
    std::lock_guard lk(d.mu);
    ASSERT_EQ(d.boxes.size(), 2u);
    EXPECT_EQ(d.boxes[0].caption, "Velmora");
    EXPECT_EQ(d.boxes[0].text, "退出登录？\n\n退出后，这台电脑仍会照常发布已安排的内容。");
    EXPECT_EQ(d.boxes[0].owner_label, "main");
  }
  // Two rounds but one revocation, from the accepted one. The plain box has no disconnect choice,
  // so the core stays paired.
  EXPECT_EQ(revokes().size(), 1u);
  EXPECT_EQ(log_count("POST /v1/unpair"), 0u);

  // Neither can be shown: nothing happens.
  {
    std::lock_guard lk(d.mu);
    d.fail_ok_cancel = true;
  }
  // The accepted round forgot the session, so it is stored again to show that it survives.
  sign_in_locally(false);
  // Signing out leaves the window on the local page, where sign_out is refused, so the console is
  // brought back first.
  console_->show_console();
  auto r = console_->call("sign_out");
  EXPECT_EQ(r.body, "false");
  EXPECT_EQ(store_->load_session(), kStored);
}

TEST_F(SignOutSim, OnlyTheConsoleMaySignOutAndNoDialogIsShownOtherwise) {
  start_all();
  sign_in_locally(true);
  auto main = console_->main_window();
  // The window's own address is changed along with the caller's, so that the two agree.
  console_->harness->on_ui([&] { main->state().url = "vmr-app://localhost/shell.html"; });
  auto r = console_->harness->invoke("main", "vmr-app://localhost/shell.html", "sign_out", "{}");
  EXPECT_EQ(error_of(r), Json({{"code", "forbidden"}})) << r.body;
  // No answer was lined up: the refusal has to come before the question.
  EXPECT_EQ(console_->dialogs().shown(), 0u);
  EXPECT_EQ(store_->load_session(), kStored);
  EXPECT_TRUE(revokes().empty());
}

TEST_F(SignOutSim, TheTrayItemAsksSignsOutAndShowsTheMainWindow) {
  start_all();
  sign_in_locally(true);
  // Cancelled from the tray: nothing changes, the window stays hidden.
  console_->harness->on_ui([&] { on_tray_menu(console_->app, "sign_out"); });
  // Unlike call(), the tray item returns before the dialog is answered, so the test waits for the
  // dialog and then answers. The count runs on, which is why the next wait is for 2.
  ASSERT_TRUE(console_->dialogs().wait_shown(1));
  console_->dialogs().answer_confirm({false, false});
  console_->harness->on_ui([&] { on_tray_menu(console_->app, "sign_out"); });
  ASSERT_TRUE(console_->dialogs().wait_shown(2));
  console_->dialogs().answer_confirm({true, true});
  // The tray gives no reply to wait for, so the window becoming visible serves as the sign that
  // the sign-out has finished. The checks below rely on it coming last.
  ASSERT_TRUE(eventually([&] {
    bool visible = false;
    auto main = console_->main_window();
    console_->harness->on_ui([&] { visible = main->state().visible; });
    return visible;
  }));
  EXPECT_EQ(store_->load_session(), std::nullopt);
  EXPECT_EQ(revokes().size(), 1u);
  EXPECT_EQ(log_count("POST /v1/unpair"), 1u);
  EXPECT_EQ(phase(), ShellView::Phase::SignedOut);

  // Without a stored session the item only shows the main window: no dialog.
  console_->harness->on_ui([&] { on_tray_menu(console_->app, "sign_out"); });
  EXPECT_EQ(console_->dialogs().shown(), 2u);
}
