// The framework's tray icon and menu under the headless backend.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "framework/headless/headless.hpp"
#include "framework/tray.hpp"

using namespace vfw;
using vfw::headless::HeadlessBackend;
using vfw::headless::HeadlessHarness;

namespace {

// Drives a tray icon from creation to removal against the headless backend, comparing what the
// program asked for with what the backend holds. Tests usually build an application, start a
// harness that runs its loop, create a tray from the sample build and change it through the
// returned handle. Changes made off the UI thread are queued, so a test drains the loop before it
// reads the backend's state. Events go the other way, from a simulated user or the handle to the
// handlers in the build.
AppHandle make_app() {
  Builder b;
  AppContext ctx;
  ctx.identifier = "com.velmora.helper";
  ctx.assets = &velmora_embedded_assets();
  auto app = b.build(std::move(ctx), std::make_unique<HeadlessBackend>(), {});
  if (!app) throw std::runtime_error(app.error().text());
  return *app;
}

// Fills all four bytes of each pixel with `v`, alpha included. A 4 by 4 image takes 4 * 4 * 4 = 64
// bytes; widening `w` first keeps the product from wrapping at 32 bits.
RgbaImage solid(uint32_t w, uint32_t h, uint8_t v) {
  return RgbaImage{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, v)};
}

TrayBuild sample_build() {
  TrayBuild b;
  b.id = "main";
  b.icon = solid(4, 4, 10);
  b.tooltip = "tip";
  // Later tests index the items by this order: 0 "open", 1 the separator, 2 "pause" (enabled, not
  // checked), 3 "quit" (disabled). Inserting an item shifts those indexes.
  b.menu.item("open", "Open").separator().check_item("pause", "Pause", true, false).item("quit", "Quit", false);
  return b;
}

// Runs fn on the loop and waits, so that every change queued before has been applied.
void drain(HeadlessHarness& h) { h.on_ui([] {}); }

}  // namespace

// Each case spoils one thing in an otherwise good build and uses a fresh application, so no
// earlier tray can cause the refusal. Ids must be unique across kinds: a check item may not reuse
// the id of the plain item "open". A refused build must also leave no tray in the backend.
TEST(TrayFramework, RefusesBadBuilds) {
  struct Case {
    const char* name;
    std::function<void(TrayBuild&)> change;
  } cases[] = {
      {"empty id", [](TrayBuild& b) { b.id.clear(); }},
      {"item without id", [](TrayBuild& b) { b.menu.item("", "No id"); }},
      {"id used twice", [](TrayBuild& b) { b.menu.check_item("open", "Again"); }},
  };
  for (auto& c : cases) {
    auto app = make_app();
    TrayBuild b = sample_build();
    c.change(b);
    auto t = create_tray(app, std::move(b));
    EXPECT_FALSE(t) << c.name;
    EXPECT_EQ(dynamic_cast<HeadlessBackend&>(app->backend()).tray("main"), nullptr) << c.name;
  }
}

TEST(TrayFramework, SecondTrayWithSameIdAndBackendFailureAreErrors) {
  auto app = make_app();
  ASSERT_TRUE(create_tray(app, sample_build()));
  auto again = create_tray(app, sample_build());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("already exists"), std::string::npos);

  // A second application is used because "main" is already taken in the first, which would hide
  // the backend's own failure behind the duplicate id error.
  auto other = make_app();
  dynamic_cast<HeadlessBackend&>(other->backend()).fail_next_tray = true;
  EXPECT_FALSE(create_tray(other, sample_build()));
}

TEST(TrayFramework, BackendShowsWhatWasBuiltAndChanges) {
  auto app = make_app();
  HeadlessHarness h(app);
  h.wait_ready();
  auto tray = create_tray(app, sample_build());
  ASSERT_TRUE(tray) << tray.error().text();
  auto shown = tray->read_back();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->tooltip, "tip");
  EXPECT_TRUE(shown->visible);
  ASSERT_EQ(shown->items.size(), 4u);
  EXPECT_EQ(shown->items[1].kind, MenuItemKind::Separator);
  EXPECT_EQ(shown->items[2].kind, MenuItemKind::Check);
  EXPECT_FALSE(shown->items[3].enabled);

  // Changes from another thread are applied on the UI thread, in order.
  std::thread([&] {
    EXPECT_TRUE(tray->set_tooltip("one"));
    EXPECT_TRUE(tray->set_tooltip("two"));
    EXPECT_TRUE(tray->set_icon(solid(8, 8, 200)));
    EXPECT_TRUE(tray->menu_item("pause").set_checked(true));
    EXPECT_TRUE(tray->menu_item("quit").set_enabled(true));
    EXPECT_TRUE(tray->menu_item("open").set_text("Open now"));
  }).join();
  drain(h);
  auto st = h.backend().tray("main")->state();
  EXPECT_EQ(st.tooltip, "two");
  // Both tooltip changes reached the backend one by one, without being merged into the last; the
  // tooltip from the build is not counted.
  EXPECT_EQ(st.tooltip_sets, 2);
  EXPECT_EQ(st.icon.width, 8u);
  EXPECT_TRUE(st.items[2].checked);
  EXPECT_TRUE(st.items[3].enabled);
  EXPECT_EQ(st.items[0].text, "Open now");

  // On the UI thread the change happens at once and reports its own failure.
  h.on_ui([&] {
    EXPECT_TRUE(tray->set_tooltip("now"));
    // No drain comes between the change and this read, so the test fails if a call on the UI
    // thread is merely queued.
    EXPECT_EQ(h.backend().tray("main")->state().tooltip, "now");
  });

  // These mistakes are reported to the caller straight away, even off the UI thread. The last
  // image claims 4 by 4 pixels, which needs 64 bytes, but carries 3.
  EXPECT_FALSE(tray->menu_item("open").set_checked(true)) << "not a check item";
  EXPECT_FALSE(tray->menu_item("nothing")) << "no such item";
  EXPECT_FALSE(tray->set_icon(RgbaImage{4, 4, std::vector<uint8_t>(3)})) << "pixel data of the wrong size";
}

TEST(TrayFramework, ChangesAfterTheLoopEndedFail) {
  auto app = make_app();
  auto& backend = dynamic_cast<HeadlessBackend&>(app->backend());
  // Declared outside the harness's block so that the handle outlives the loop.
  std::optional<TrayIcon> tray;
  vfw::headless::HeadlessTrayState before;
  {
    HeadlessHarness h(app);
    h.wait_ready();
    auto made = create_tray(app, sample_build());
    ASSERT_TRUE(made) << made.error().text();
    tray = *made;
    // Draining first makes `before` a settled state, so a later difference could come only from
    // the calls made after the loop ended.
    drain(h);
    before = backend.tray("main")->state();
    app->request_exit(0);
    EXPECT_EQ(h.exit_code(), 0);
  }
  auto st = tray->set_tooltip("later");
  ASSERT_FALSE(st.ok()) << "answered success with no loop to run it";
  EXPECT_EQ(st.error().text(), kLoopEndedText);
  // Asks for the opposite of the current mark; asking for the same value would leave nothing to
  // see if the change slipped through.
  auto checked = tray->menu_item("pause").set_checked(!before.items[2].checked);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().text(), kLoopEndedText);
  // Nothing reached the icon (no loop runs: read directly).
  EXPECT_EQ(backend.tray("main")->state().tooltip, before.tooltip);
  EXPECT_EQ(backend.tray("main")->state().items[2].checked, before.items[2].checked);
  tray.reset();
}

TEST(TrayFramework, HandlersRunOnTheUiThreadAndCheckMarksStayWithTheProgram) {
  auto app = make_app();
  HeadlessHarness h(app);
  h.wait_ready();
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> got_click;
  TrayBuild b = sample_build();
  b.on_menu_event = [&](AppHandle a, const std::string& id) {
    std::lock_guard lk(mu);
    // The thread is written into the entry itself, so the single comparison at the end checks
    // order, content and thread together.
    seen.push_back(id + (a->on_ui_thread() ? "@ui" : "@other"));
  };
  b.on_icon_event = [&](AppHandle a, const TrayIconEvent& ev) {
    std::lock_guard lk(mu);
    seen.push_back(std::string(tray_event_name(ev.kind)) + ":" + ev.id + (a->on_ui_thread() ? "@ui" : "@other"));
  };
  auto tray = create_tray(app, std::move(b));
  ASSERT_TRUE(tray);
  auto fake = h.backend().tray("main");

  ASSERT_TRUE(fake->user_choose("pause"));
  EXPECT_FALSE(fake->user_choose("quit")) << "disabled items cannot be chosen";
  EXPECT_FALSE(fake->user_choose("missing"));
  fake->user_click(MouseButton::Left);
  // Choosing and clicking through the handle must reach the same handlers as the simulated user
  // does, with the same event text.
  ASSERT_TRUE(tray->activate_menu_item("open"));
  ASSERT_TRUE(tray->click());
  drain(h);
  {
    std::lock_guard lk(mu);
    // Six attempts leave four entries: the disabled "quit" and the unknown "missing" were refused
    // without calling a handler.
    EXPECT_EQ(seen, (std::vector<std::string>{"pause@ui", "click:main@ui", "open@ui", "click:main@ui"}));
  }
  // A program that wants the mark to follow the choice has to call set_checked from its handler.
  EXPECT_FALSE(fake->state().items[2].checked) << "choosing a check item leaves its mark alone";
}

TEST(TrayFramework, CleanUpBeforeExitRemovesTrayIcons) {
  auto app = make_app();
  HeadlessHarness h(app);
  h.wait_ready();
  auto tray = create_tray(app, sample_build());
  ASSERT_TRUE(tray);
  // Clean-up is called off the UI thread, so the loop is drained before the removal is checked.
  std::thread([&] { app->cleanup_before_exit(); }).join();
  drain(h);
  EXPECT_TRUE(h.backend().tray("main")->state().removed);
  // The handle still answers after removal, reporting the icon as not visible instead of failing.
  auto shown = tray->read_back();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->visible);
}
