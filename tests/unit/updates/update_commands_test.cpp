// The settings view's desktop commands on the headless backend: the update channel, shell_info,
// log-on start through the facility, and the pending-update slot.
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/wiring.hpp"
#include "state/state.hpp"
#include "core/core_link.hpp"
#include "support/ipc_test_support.hpp"
#include "settings/settings.hpp"
#include "support/update_packages.hpp"
#include "updates/updates.hpp"

using namespace ipc_test;
using vfw::Json;

namespace {

// A log-on start facility whose answers the test sets.
struct FakeAutostart : vfw::Autostart {
  std::mutex mu;
  bool enabled = false;
  // When set, change() returns an error before it touches enabled, so the entry keeps its old
  // value.
  bool refuse_change = false;
  // When set, is_enabled() fails whatever enabled holds, which lets a test tell an entry that is
  // off from one that can't be read.
  bool refuse_query = false;
  std::vector<std::string> calls;
  vmr::Result<bool> is_enabled() override {
    std::lock_guard lk(mu);
    calls.push_back("is_enabled");
    if (refuse_query) return vmr::fail_text("query refused");
    return enabled;
  }
  vmr::Status enable() override { return change(true); }
  vmr::Status disable() override { return change(false); }
  // enable() and disable() both end here. The call is recorded before the refusal is looked at, so
  // a refused attempt still appears in calls.
  vmr::Status change(bool on) {
    std::lock_guard lk(mu);
    calls.push_back(on ? "enable" : "disable");
    if (refuse_change) return vmr::fail_text("write refused");
    enabled = on;
    return {};
  }
};

// An application on the headless backend whose settings live in a temporary directory. Tests drive
// it through a harness and compare three places: the state in memory, the file on disk and the
// fake log-on entry.
struct Fixture {
  update_test::TempDir dir;
  // Kept here as well as handed to the application, so a test can change its answers after the
  // build.
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  vfw::AppHandle app;
  std::shared_ptr<vmr::AppState> state;

  explicit Fixture(std::string endpoint = "http://127.0.0.1:1/desktop/stable/latest.json") {
    auto roaming = dir.path();
    // Settings saved by the commands then land in the temporary directory, where saved() looks for
    // them. The path is captured by value, so the lookup holds no reference to the fixture.
    vmr::set_roaming_folder_lookup([roaming]() -> std::optional<std::filesystem::path> { return roaming; });
    auto context = vmr::build_shell_context(vmr::kBuiltInConsoleUrl);
    // The endpoint list has to be replaced before the context is moved into build().
    context->updater.endpoints = {endpoint};
    auto facilities = vfw::headless::make_recording_facilities();
    facilities.autostart = autostart;
    vfw::Builder builder;
    builder.invoke_handler(vmr::dispatch_command);
    app = *builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(), std::move(facilities));
    state = std::make_shared<vmr::AppState>(std::make_shared<vmr::CoreLink>(dir.path() / "logs"), vmr::default_settings());
    app->manage(state);
  }
  // The destructor body runs before the members are destroyed, so the lookup is cleared while the
  // directory object still exists.
  ~Fixture() { vmr::set_roaming_folder_lookup(nullptr); }

  // Reads the file afresh on each call, so a value that changed only in memory is noticed.
  vmr::ShellSettings saved() const {
    return vmr::load_settings_from(dir.path() / "com.velmora.helper" / "shell.json");
  }
};

}  // namespace

TEST(UpdateChannel, AcceptsExactlyStableAndBetaAndShellInfoFollowsAtOnce) {
  Fixture f;
  {
    // The inner block destroys the harness, which was given the application too, before
    // wait_sole_owner runs.
    vfw::headless::HeadlessHarness h(f.app);
    struct Case {
      Json channel;
      int status;
      Json answer;
      const char* stored;
    };
    // The order matters, because a refused case expects the value left by the case before it:
    // "Beta" must leave "beta", while "nightly" comes after "stable" and must leave "stable". The
    // first case moves away from the default "stable", so it proves a real change.
    const Case cases[] = {
        {"beta", 200, nullptr, "beta"},       {"Beta", 400, "无效的更新渠道", "beta"},
        {"", 400, "无效的更新渠道", "beta"},  {"stable ", 400, "无效的更新渠道", "beta"},
        {"stable", 200, nullptr, "stable"},   {"nightly", 400, "无效的更新渠道", "stable"},
        {"beta", 200, nullptr, "beta"},
    };
    for (const auto& c : cases) {
      auto r = h.invoke("local", kLocalPage, "set_update_channel", Json{{"channel", c.channel}}.dump());
      EXPECT_EQ(r.status, c.status) << c.channel;
      EXPECT_EQ(body_json(r), c.answer) << c.channel;
      EXPECT_EQ(f.state->settings.get().update_channel, c.stored) << c.channel;
      EXPECT_EQ(f.saved().update_channel, c.stored) << c.channel;
      auto info = h.invoke("local", kLocalPage, "shell_info", "{}");
      ASSERT_EQ(info.status, 200);
      EXPECT_EQ(body_json(info)["update_channel"], c.stored);
    }
    // A channel that is not text is refused by the argument decoding.
    auto wrong = h.invoke("local", kLocalPage, "set_update_channel", R"({"channel":1})");
    EXPECT_EQ(wrong.status, 400);
    // Still the value from the last accepted case.
    EXPECT_EQ(f.state->settings.get().update_channel, "beta");
  }
  wait_sole_owner(f.app);
}

TEST(ShellInfo, AnswersVersionOsAutostartAndChannelInOrder) {
  Fixture f;
  {
    vfw::headless::HeadlessHarness h(f.app);
    f.autostart->enabled = true;
    auto r = h.invoke("local", kLocalPage, "shell_info", "{}");
    ASSERT_EQ(r.status, 200);
    // Compared as raw text, so the key order counts too.
    EXPECT_EQ(r.body, R"({"version":"0.3.6","os":"linux","autostart":true,"update_channel":"stable"})");
    f.autostart->refuse_query = true;
    // The entry is still enabled here; a query that fails is reported as false and does not fail
    // the whole command.
    EXPECT_EQ(body_json(h.invoke("local", kLocalPage, "shell_info", "{}"))["autostart"], false);
  }
  wait_sole_owner(f.app);
}

TEST(SetAutostart, StoresTheSettingThenChangesTheEntry) {
  Fixture f;
  {
    vfw::headless::HeadlessHarness h(f.app);
    // Starts enabled so that switching it off has a visible effect.
    f.autostart->enabled = true;
    auto off = h.invoke("local", kLocalPage, "set_autostart", R"({"enabled":false})");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(body_json(off), false);
    EXPECT_FALSE(f.saved().autostart);
    EXPECT_FALSE(f.autostart->enabled);

    // The system refuses: the answer is the text, the setting still holds the new value, and
    // shell_info reports the entry as it is.
    f.autostart->refuse_change = true;
    auto on = h.invoke("local", kLocalPage, "set_autostart", R"({"enabled":true})");
    EXPECT_EQ(on.status, 400);
    EXPECT_EQ(body_json(on), "没能修改开机启动设置");
    EXPECT_TRUE(f.state->settings.get().autostart);
    EXPECT_TRUE(f.saved().autostart);
    EXPECT_EQ(body_json(h.invoke("local", kLocalPage, "shell_info", "{}"))["autostart"], false);

    // The change works but the query fails: the answer is the asked-for state.
    f.autostart->refuse_change = false;
    f.autostart->refuse_query = true;
    auto on2 = h.invoke("local", kLocalPage, "set_autostart", R"({"enabled":true})");
    EXPECT_EQ(body_json(on2), true);
    // Reads the fake's field directly, since is_enabled() is still refusing.
    EXPECT_TRUE(f.autostart->enabled);
  }
  wait_sole_owner(f.app);
}

TEST(PendingUpdate, EmptyAtStartAndInstallAsksForACheckFirst) {
  Fixture f;
  {
    vfw::headless::HeadlessHarness h(f.app);
    // An empty slot is answered as JSON null with no error.
    EXPECT_EQ(body_json(h.invoke("local", kLocalPage, "pending_update", "{}")), nullptr);
    auto r = h.invoke("local", kLocalPage, "install_update", "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_json(r), "请先检查更新");
  }
  wait_sole_owner(f.app);
}

TEST(CheckUpdate, AFailedCheckAnswersItsTextAndKeepsTheFoundUpdate) {
  Fixture f;  // the endpoint is a closed port on loopback
  // Put straight into the slot, so the test needs no successful check beforehand.
  auto kept = std::make_shared<vmr::PendingUpdate>();
  kept->release.version = "0.3.7";
  kept->release.notes = "n";
  f.state->pending_update.set(kept);
  {
    vfw::headless::HeadlessHarness h(f.app);
    // The wait is given explicitly because the command tries a connection before it answers.
    auto r = h.invoke("local", kLocalPage, "check_update", "{}", std::chrono::seconds(60));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_json(r), "没能检查更新，请检查网络后重试");
    // The failed check has not emptied the slot, and the answer carries just the version and the
    // notes.
    EXPECT_EQ(h.invoke("local", kLocalPage, "pending_update", "{}").body, R"({"version":"0.3.7","notes":"n"})");
  }
  wait_sole_owner(f.app);
}

TEST(CheckUpdate, AnEndpointThatIsNoAddressAnswersTheAddressText) {
  Fixture f("not an address");
  {
    vfw::headless::HeadlessHarness h(f.app);
    auto r = h.invoke("local", kLocalPage, "check_update", "{}");
    // A malformed endpoint gets a text of its own, different from the one for a failed connection.
    EXPECT_EQ(body_json(r), "更新地址无效");
  }
  wait_sole_owner(f.app);
}

TEST(UpdateToast, NamesTheVersion) {
  EXPECT_EQ(vmr::update_toast_text("0.3.7"), "新版本 0.3.7 可以更新了，在「这台电脑 → 设置」里更新。");
}
