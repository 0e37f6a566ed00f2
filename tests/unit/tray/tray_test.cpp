// The shell's tray: level and tooltip rules, the icon image, set-up, refreshing, the menu's
// actions and pause/resume against a core that answers over HTTP.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/core_client.hpp"
#include "exit/exit.hpp"
#include "common/png.hpp"
#include "config/logo.hpp"
#include "tray/tray.hpp"
#include "support/core_test_support.hpp"
#include "support/shell_fixture.hpp"
#include "support/ipc_test_support.hpp"

using namespace vmr;
using vmr::test::CannedCore;
using vmr::test::ShellFixture;

namespace {

const char* kLocalPage = "vmr-app://localhost/index.html";

// Pixels lie row by row with four bytes each: (44, 27) in an image 64 wide starts at byte (27 * 64
// + 44) * 4 = 7088. x and y must lie inside the image.
std::array<uint8_t, 4> pixel(const vfw::RgbaImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Opens a local window that listens for `event`.
void listen_from_local(ShellFixture& rig, const std::string& event) {
  vfw::WindowBuild b;
  b.label = "local";
  b.page = vfw::PageTarget::local("index.html");
  ASSERT_TRUE(rig.app->create_window(b));
  // Subscribes through the same call a page would make. The event name is put into the JSON as it
  // is, so it must not need escaping.
  auto r = rig.harness->invoke("local", kLocalPage, "event|listen", R"({"event":")" + event + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
}

// Events reach a page as scripts, so this tells how often an event was delivered to the window. A
// script counts once, however often the text occurs in it. The window must exist, and its state is
// read on the UI thread.
size_t scripts_mentioning(ShellFixture& rig, const std::string& label, const std::string& text) {
  size_t n = 0;
  rig.harness->on_ui([&] {
    for (auto& s : rig.harness->backend().window(label)->state().scripts) n += s.find(text) != std::string::npos;
  });
  return n;
}

}  // namespace

// The stored status matters only while the phase is ready; any other phase gives grey and not
// paused. Within ready, an unknown or wrongly typed "tray" gives grey. Paused comes from the
// boolean "paused" or from "state":"paused"; the string "true" is not accepted.
TEST(TrayLevel, FollowsCoreStateAndStatus) {
  struct Case {
    CorePhase phase;
    const char* status;  // JSON text, or nullptr for no stored status
    TrayLevel level;
    bool paused;
  } cases[] = {
      {CorePhase::ready, R"({"tray":"green"})", TrayLevel::green, false},
      {CorePhase::ready, R"({"tray":"yellow","paused":true})", TrayLevel::yellow, true},
      {CorePhase::ready, R"({"tray":"red","state":"paused"})", TrayLevel::red, true},
      {CorePhase::ready, R"({"tray":"green","paused":"true"})", TrayLevel::green, false},
      {CorePhase::ready, R"({"tray":"blue"})", TrayLevel::grey, false},
      {CorePhase::ready, R"({"tray":3,"state":7})", TrayLevel::grey, false},
      {CorePhase::ready, R"({})", TrayLevel::grey, false},
      {CorePhase::ready, R"([1,2])", TrayLevel::grey, false},
      {CorePhase::ready, R"("text")", TrayLevel::grey, false},
      {CorePhase::ready, nullptr, TrayLevel::grey, false},
      {CorePhase::restarting, R"({"tray":"green","paused":true})", TrayLevel::grey, false},
      {CorePhase::starting, R"({"tray":"red"})", TrayLevel::grey, false},
      {CorePhase::failed, R"({"tray":"yellow"})", TrayLevel::grey, false},
  };
  for (const auto& c : cases) {
    std::optional<Json> status;
    // A null pointer stays an empty optional, which is a different case from a stored status that
    // happens to be an empty object.
    if (c.status) status = Json::parse(c.status);
    auto got = tray_status_of(c.phase, status);
    EXPECT_EQ(got, (TrayStatus{c.level, c.paused})) << core_phase_name(c.phase) << " " << (c.status ? c.status : "none");
  }
}

// Pausing changes the tooltip of green; grey and yellow keep theirs, so a paused computer that is
// not connected still reads as not connected.
TEST(TrayLevel, TooltipsAndDotColours) {
  EXPECT_EQ(tray_tooltip(TrayLevel::green, false), "Velmora · 这台电脑在线");
  EXPECT_EQ(tray_tooltip(TrayLevel::green, true), "Velmora · 已暂停接收任务");
  EXPECT_EQ(tray_tooltip(TrayLevel::grey, true), "Velmora · 这台电脑未连接");
  EXPECT_EQ(tray_tooltip(TrayLevel::yellow, true), "Velmora · 等你操作");
  EXPECT_EQ(tray_tooltip(TrayLevel::red, false), "Velmora · 需要处理");
  EXPECT_EQ(tray_dot_colour(TrayLevel::green), (std::array<uint8_t, 3>{0x16, 0xA3, 0x4A}));
  EXPECT_EQ(tray_dot_colour(TrayLevel::grey), (std::array<uint8_t, 3>{0x9C, 0xA3, 0xAF}));
  EXPECT_EQ(tray_dot_colour(TrayLevel::yellow), (std::array<uint8_t, 3>{0xF5, 0x9E, 0x0B}));
  EXPECT_EQ(tray_dot_colour(TrayLevel::red), (std::array<uint8_t, 3>{0xDC, 0x26, 0x26}));
}

TEST(TrayIconImage, GreyFadesEveryPixelAndTheDotSitsLowerRight) {
  vfw::RgbaImage base{64, 64, {}};
  for (int k = 0; k < 64 * 64; ++k) base.rgba.insert(base.rgba.end(), {200, 100, 50, 255});
  auto grey = paint_tray_icon(base, TrayLevel::grey);
  // Grey takes the brightness of the pixel, 0.299 * 200 + 0.587 * 100 + 0.114 * 50 = 124.2, for
  // all three colours, and lowers the alpha to 55 %: 255 * 0.55 = 140.25, stored as 140.
  EXPECT_EQ(pixel(grey, 0, 0), (std::array<uint8_t, 4>{124, 124, 124, 140}));
  // r = 15.36, ring 3.84, centre (44.8, 44.8).
  EXPECT_EQ(pixel(grey, 44, 44), (std::array<uint8_t, 4>{0x9C, 0xA3, 0xAF, 255}));
  // Distances run from the centre of the pixel: 44.8 - 27.5 = 17.3. That is beyond the dot's 15.36
  // but within the ring's outer edge at 15.36 + 3.84 = 19.2.
  EXPECT_EQ(pixel(grey, 44, 27), (std::array<uint8_t, 4>{255, 255, 255, 255})) << "distance 17.3: the white ring";
  // Two rows higher the distance is 44.8 - 25.5 = 19.3, just past 19.2, so the faded picture shows
  // again. The pair of pixels pins the outer edge of the ring.
  EXPECT_EQ(pixel(grey, 44, 25), (std::array<uint8_t, 4>{124, 124, 124, 140})) << "distance 19.3: outside";
  EXPECT_EQ(pixel(grey, 63, 63), (std::array<uint8_t, 4>{124, 124, 124, 140})) << "the corner lies outside the ring";
  // Both offsets are 57.5 - 44.8 = 12.7, and the diagonal makes that 17.96. For (63, 63) the same
  // sum gives about 26.4, well outside.
  EXPECT_EQ(pixel(grey, 57, 57), (std::array<uint8_t, 4>{255, 255, 255, 255})) << "distance 18.0: the ring";

  auto red = paint_tray_icon(base, TrayLevel::red);
  EXPECT_EQ(pixel(red, 0, 0), (std::array<uint8_t, 4>{200, 100, 50, 255})) << "only grey fades";
  EXPECT_EQ(pixel(red, 50, 50), (std::array<uint8_t, 4>{0xDC, 0x26, 0x26, 255}));

  // An image without pixels comes back empty: there is nothing to paint a dot on.
  auto empty = paint_tray_icon(vfw::RgbaImage{}, TrayLevel::green);
  EXPECT_EQ(empty.width, 0u);
  EXPECT_TRUE(empty.rgba.empty());
}

TEST(TrayIconImage, EmbeddedLogoIsTheIconFileAndDecodes) {
  // Reads the icon from the source tree, so the test needs that tree at run time and
  // VMR_SOURCE_DIR from the build.
  std::ifstream in(std::string(VMR_SOURCE_DIR) + "/icons/64x64.png", std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto logo = logo_png();
  ASSERT_FALSE(file.empty());
  // The form of std::equal with four iterators also compares the lengths, so an array that is
  // merely a prefix of the file does not pass.
  EXPECT_TRUE(std::equal(logo.begin(), logo.end(), file.begin(), file.end()))
      << "src/config/logo.cpp is out of date: run tools/make-icons.py";
  auto img = decode_png_rgba(logo);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->width, 64u);
  EXPECT_EQ(img->height, 64u);
  EXPECT_EQ(pixel(*img, 0, 0)[3], 0) << "transparent corner";
  EXPECT_EQ(pixel(*img, 32, 10)[3], 255) << "opaque inside";
  auto icon = render_tray_icon(TrayLevel::green);
  // The logo is 64 by 64, so the dot has the same place as in the painted square above, and (44,
  // 44) lies in its middle.
  EXPECT_EQ(pixel(icon, 44, 44), (std::array<uint8_t, 4>{0x16, 0xA3, 0x4A, 255}));
}

// Covers a file cut in half, bytes without a PNG signature, one changed byte, and no bytes at all.
// Each must come back as an error value.
TEST(TrayIconImage, BrokenPngIsAnErrorNotACrash) {
  auto logo = logo_png();
  std::vector<unsigned char> truncated(logo.begin(), logo.begin() + logo.size() / 2);
  std::vector<unsigned char> garbage(300, 0x42);
  std::vector<unsigned char> bad_crc(logo.begin(), logo.end());
  // The signature takes 8 bytes and the IHDR chunk 25, so byte 40 is the last letter of the next
  // chunk's type. The chunk's CRC covers the type, so it no longer matches.
  bad_crc[40] ^= 0xFF;
  for (auto* bytes : {&truncated, &garbage, &bad_crc}) EXPECT_FALSE(decode_png_rgba(*bytes));
  EXPECT_FALSE(decode_png_rgba({}));
}

// The order of the entries is part of the check: other tests reach the pause item as items[5] and
// the sign-out item as items[7]. A change to the menu has to be carried over to them.
TEST(TraySetUp, BuildsTheNineEntryMenuGreyAndSignOutFollowsTheStore) {
  ShellFixture rig;
  auto st = rig.tray_state();
  EXPECT_EQ(st.id, "main");
  EXPECT_EQ(st.tooltip, "Velmora · 这台电脑未连接");
  EXPECT_EQ(st.icon.rgba, render_tray_icon(TrayLevel::grey).rgba);
  using K = vfw::MenuItemKind;
  std::vector<vfw::TrayMenuItem> want = {
      {K::Normal, "new", "新建内容", true, false},      {K::Normal, "open", "打开Velmora", true, false},
      {K::Normal, "reload", "刷新控制台", true, false}, {K::Normal, "local", "打开这台电脑", true, false},
      {K::Separator, "", "", true, false},              {K::Check, "pause", "暂停接收任务", true, false},
      {K::Separator, "", "", true, false},              {K::Normal, "sign_out", "退出登录", false, false},
      {K::Normal, "quit", "退出Velmora", true, false},
  };
  EXPECT_EQ(st.items, want);
  ASSERT_TRUE(rig.state->tray_handles.get());
  EXPECT_EQ(pause_menu_item(*rig.app).id(), "pause");

  rig.store->stored = true;
  // The item is set from what the store holds at this moment; the second round shows that it is
  // switched off again as well as on.
  sync_sign_out_item(*rig.app);
  EXPECT_TRUE(rig.tray_state().items[7].enabled);
  rig.store->stored = false;
  sync_sign_out_item(*rig.app);
  EXPECT_FALSE(rig.tray_state().items[7].enabled);
}

// The rig has already built a tray, so this is a second set-up on the same application. Its
// handles are kept for the comparison at the end.
TEST(TraySetUp, FailureToCreateTheTrayIsAnError) {
  ShellFixture rig;
  const auto built = rig.state->tray_handles.get();
  ASSERT_TRUE(built);
  rig.harness->backend().fail_next_tray = true;
  Status st;
  rig.harness->on_ui([&] { st = set_up_tray(rig.app); });
  EXPECT_FALSE(st);
  // The pointer itself is compared: the handles of the tray that works must still be the ones
  // stored, neither cleared nor replaced.
  EXPECT_EQ(rig.state->tray_handles.get(), built) << "a failed tray leaves no handles of its own";
}

TEST(TraySetUp, WithoutHandlesRefreshingAndSyncingDoNothing) {
  // The state before set-up has built the tray: no handles yet.
  auto app = ipc_test::make_app(nullptr);
  // Set-up has not run, so the state is registered by hand. Without it the required look-up would
  // end the process with code 101 before the missing handles could be seen.
  app->manage(std::make_shared<AppState>(nullptr, ShellSettings{}));
  refresh_tray(*app);
  sync_sign_out_item(*app);
  EXPECT_FALSE(app_state(*app)->tray_handles.get());
}

TEST(TraySetUpDeathTest, ATrayTheDesktopRefusesStopsTheStart) {
  // This style runs the test again from the start in a fresh process and does not carry on from a
  // fork, which matters because the rig starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT({ ShellFixture rig({.fail_tray = true}); }, ::testing::ExitedWithCode(101), "tray icon creation failed");
}

TEST(TrayRefresh, RedrawsOnlyOnChange) {
  ShellFixture rig;
  // A ready core is needed first: in any other phase the level would be grey whatever the status
  // below says.
  rig.core_ready("http://127.0.0.1:9");
  rig.state->last_status.set(Json::parse(R"({"tray":"yellow","paused":true})"));
  refresh_tray(*rig.app);
  auto st = rig.tray_state();
  EXPECT_EQ(st.tooltip, "Velmora · 等你操作") << "paused shows only on green";
  // The tick follows the paused flag even on yellow, where the tooltip does not mention it.
  EXPECT_TRUE(st.items[5].checked);
  EXPECT_EQ(st.icon.rgba, render_tray_icon(TrayLevel::yellow).rgba);
  // Taken as the base for the counts below, because making the core ready may already have drawn
  // the icon.
  const int icons = st.icon_sets;

  refresh_tray(*rig.app);
  st = rig.tray_state();
  EXPECT_EQ(st.icon_sets, icons) << "same level and paused: nothing redrawn";

  rig.state->last_status.set(Json::parse(R"({"tray":"green","paused":true})"));
  refresh_tray(*rig.app);
  st = rig.tray_state();
  EXPECT_EQ(st.tooltip, "Velmora · 已暂停接收任务");
  EXPECT_EQ(st.icon_sets, icons + 1);

  // A restarting core shows grey whatever the stored status says.
  rig.core_gone();  // the state change itself refreshes the tray (the link's listener from set-up)
  st = rig.tray_state();
  // The stored status still says green and paused. The phase overrides both, so the tick goes as
  // well as the colour.
  EXPECT_EQ(st.tooltip, "Velmora · 这台电脑未连接");
  EXPECT_FALSE(st.items[5].checked);
  EXPECT_EQ(st.icon.rgba, render_tray_icon(TrayLevel::grey).rgba);
}

// A refresh compares with what was last drawn, and after set-up that is nothing yet. So the first
// call sets icon and tick once even though they look the same, and the second finds no difference.
TEST(TrayRefresh, FirstRefreshAlwaysDraws) {
  ShellFixture rig;
  refresh_tray(*rig.app);  // grey, not paused: the same as built, but nothing was drawn yet
  auto st = rig.tray_state();
  EXPECT_EQ(st.icon_sets, 1);
  EXPECT_EQ(st.checked_sets, 1);
  refresh_tray(*rig.app);
  EXPECT_EQ(rig.tray_state().icon_sets, 1);
}

TEST(TrayMenu, LeftClickRevealsRightClickDoesNot) {
  ShellFixture rig;
  // The window's state is read on the UI thread; the test thread gets a copy of the number.
  auto shows = [&] {
    int n = 0;
    rig.harness->on_ui([&] { n = rig.harness->backend().window("main")->state().show_calls; });
    return n;
  };
  auto ignored = [&] { return rig.state->tray_handles.get()->ignored_icon_events.load(); };
  rig.tray()->user_click(vfw::MouseButton::Right);
  // Pressing the left button is not enough; the reveal belongs to its release. Together with the
  // right click this makes two ignored events.
  rig.tray()->user_click(vfw::MouseButton::Left, vfw::MouseButtonState::Down);
  // Both clicks were handled and set nothing off: a reveal would have been started in the
  // handler itself, before the click was recorded as ignored.
  ASSERT_TRUE(test::eventually([&] { return ignored() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(shows(), 0);
  rig.tray()->user_click(vfw::MouseButton::Left, vfw::MouseButtonState::Up);
  EXPECT_TRUE(test::eventually([&] { return shows() == 1; }, std::chrono::seconds(5)));
  // The click that revealed the window did not count as ignored.
  EXPECT_EQ(ignored(), 2u);
}

TEST(TrayPause, PausesThenResumesFollowingTheCore) {
  CannedCore core;
  core.set("/v1/status", {200, R"({"tray":"green","paused":false,"state":"online"})"});
  core.set("/v1/events/recent?limit=50", {200, "[]"});
  core.set("/v1/pause", {200, R"({"paused":true,"state":"paused"})"});
  core.set("/v1/resume", {200, R"({"paused":false,"state":"online"})"});
  ShellFixture rig;
  // The window has to listen before anything is toggled, so that the first change event is already
  // delivered to it and counted.
  listen_from_local(rig, "core://changed");
  rig.core_ready(core.base_url(), "tok");
  rig.state->last_status.set(Json::parse(R"({"tray":"green","paused":false})"));

  // Not paused: "pause" sends /v1/pause; the tick after it reads the core's new status.
  core.set("/v1/status", {200, R"({"tray":"green","paused":true,"state":"paused"})"});
  // Called directly, it returns after the request and the tick that follows, so the checks below
  // need no waiting. The menu item further down hands the work on, and there the test has to wait.
  toggle_pause(rig.app);
  EXPECT_EQ(core.count("POST /v1/pause"), 1u);
  EXPECT_EQ(core.count("POST /v1/resume"), 0u);
  auto st = rig.tray_state();
  EXPECT_TRUE(st.items[5].checked);
  EXPECT_EQ(st.tooltip, "Velmora · 已暂停接收任务");
  EXPECT_EQ(scripts_mentioning(rig, "local", "core://changed"), 1u);

  // Paused: the same item resumes.
  core.set("/v1/status", {200, R"({"tray":"green","paused":false,"state":"online"})"});
  ASSERT_TRUE(rig.tray()->user_choose("pause"));
  ASSERT_TRUE(test::eventually([&] { return core.count("POST /v1/resume") == 1; }, std::chrono::seconds(10)));
  // The tick is read straight after this wait, which relies on the tray being refreshed before the
  // event goes out.
  ASSERT_TRUE(test::eventually([&] { return scripts_mentioning(rig, "local", "core://changed") == 2; },
                               std::chrono::seconds(10)));
  EXPECT_FALSE(rig.tray_state().items[5].checked);
}

// The request fails in three ways: the core refuses it, there is no address to send it to, or
// nobody answers. In each case there must be no poll, no redraw and no event.
TEST(TrayPause, FailedRequestChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(CannedCore&, ShellFixture&)> arrange;
  } cases[] = {
      {"error status", [](CannedCore& c, ShellFixture& r) {
         c.set("/v1/pause", {409, R"({"error":{"code":"not_paired","message":"x","retry_after":null}})"});
         r.core_ready(c.base_url());
       }},
      {"no core address", [](CannedCore&, ShellFixture& r) { r.core_gone(); }},
      {"unreachable core", [](CannedCore&, ShellFixture& r) { r.core_ready("http://127.0.0.1:1"); }},
  };
  for (auto& c : cases) {
    // Core and rig are new for each row, so request and script counts start from 0.
    CannedCore core;
    // This reply says paused, unlike the stored status. A poll made after the failure would
    // therefore show up as a ticked item as well as in the request count.
    core.set("/v1/status", {200, R"({"tray":"green","paused":true})"});
    ShellFixture rig;
      listen_from_local(rig, "core://changed");
    rig.state->last_status.set(Json::parse(R"({"tray":"green","paused":false})"));
    c.arrange(core, rig);
    // Gets the first draw out of the way, since the first refresh draws in any case. Without it a
    // harmless later refresh would raise icon_sets and look like a change.
    refresh_tray(*rig.app);
    const auto before = rig.tray_state();
    toggle_pause(rig.app);
    const auto after = rig.tray_state();
    EXPECT_EQ(core.count("GET /v1/status"), 0u) << c.name << ": no poll after a failure";
    EXPECT_EQ(after.icon_sets, before.icon_sets) << c.name;
    EXPECT_EQ(after.items, before.items) << c.name;
    EXPECT_EQ(scripts_mentioning(rig, "local", "core://changed"), 0u) << c.name;
  }
}

TEST(TrayMenu, ItemsHandTheirWorkToTheirActions) {
  ShellFixture rig;
  auto main_state = [&] {
    vfw::headless::HeadlessWindowState st;
    rig.harness->on_ui([&] { st = rig.harness->backend().window("main")->state(); });
    return st;
  };

  ASSERT_TRUE(rig.tray()->user_choose("local"));
  // The local window may not exist yet when the item is chosen, so the wait covers both its
  // creation and its being shown.
  ASSERT_TRUE(test::eventually([&] {
    auto w = rig.harness->backend().window("local");
    bool visible = false;
    if (w) rig.harness->on_ui([&] { visible = w->state().visible; });
    return visible;
  }, std::chrono::seconds(10)));
  EXPECT_EQ(rig.state->pending_local_route.get(), std::optional<std::string>("/"));

  // Reload on a console page reloads it and shows the main window.
  rig.harness->on_ui([&] { rig.harness->backend().window("main")->state().url = "https://console.example.test/jobs"; });
  ASSERT_EQ(main_state().show_calls, 0);
  ASSERT_TRUE(rig.tray()->user_choose("reload"));
  // Both counts are part of one condition, because the reload and the showing need not become
  // visible at the same moment.
  ASSERT_TRUE(test::eventually([&] { return main_state().reloads == 1 && main_state().show_calls == 1; },
                               std::chrono::seconds(10)));

  ASSERT_TRUE(rig.tray()->user_choose("open"));
  // show_calls adds up over the steps: 1 after "reload", 2 after "open", 3 after "new". Each step
  // waits for its exact number before the next begins, so a late call cannot be credited to the
  // wrong item.
  ASSERT_TRUE(test::eventually([&] { return main_state().show_calls == 2; }, std::chrono::seconds(10)));
  const int shows = 2;
  ASSERT_TRUE(rig.tray()->user_choose("new"));
  ASSERT_TRUE(test::eventually([&] { return main_state().show_calls == shows + 1; }, std::chrono::seconds(10)));

  // An id the menu does not have does nothing.
  rig.harness->on_ui([&] { on_tray_menu(rig.app, "nothing"); });
  // The handler was called directly on the UI thread and has returned, so the count is compared at
  // once and must still be 3.
  EXPECT_EQ(main_state().show_calls, shows + 1);
}
