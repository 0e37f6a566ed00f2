// A saved main-window size is limited to the space the monitors give windows (their work
// areas), so a broken or hostile shell.json cannot open a window as large as the windowing
// system allows; the minimum size still holds.
#include <gtest/gtest.h>

#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

// Each row feeds a saved geometry and a monitor list to fit_main_geometry. Only the size may
// change: position and the maximized flag must come back as saved, even when the size is cut.
TEST(MainGeometry, SavedSizeIsLimitedToTheMonitorsWorkArea) {
  using Monitors = std::vector<vfw::Monitor>;
  // With no work area given, the full monitor size is the limit.
  const Monitors plain{{"m0", {0, 0}, {1920, 1080}, 1.0}};
  const Monitors panel{{"m0", {0, 0}, {1920, 1080}, 1.0, vfw::WorkArea{{0, 32}, {1920, 1016}}}};
  // Work areas are in physical pixels and window sizes in logical ones, so the limit is divided by
  // the scale: 2880 / 2 = 1440 and 1700 / 2 = 850.
  const Monitors hidpi{{"m0", {0, 0}, {2880, 1800}, 2.0, vfw::WorkArea{{0, 0}, {2880, 1700}}}};
  // Side by side, the two work areas span 1920 + 2560 = 4480 across, and the taller one sets the
  // height limit of 1400, so a 4000 x 1300 window still fits.
  const Monitors two{{"m0", {0, 0}, {1920, 1080}, 1.0, vfw::WorkArea{{0, 0}, {1920, 1040}}},
                     {"m1", {1920, 0}, {2560, 1440}, 1.0, vfw::WorkArea{{1920, 0}, {2560, 1400}}}};
  // Smaller than the minimum window, so the expected 1024 x 640 exceeds the screen.
  const Monitors tiny{{"m0", {0, 0}, {800, 600}, 1.0}};
  struct Case {
    const char* name;
    WindowGeometry saved;
    Monitors monitors;
    double width, height;
  } cases[] = {
      {"1e9 x 1e9, whole monitor", {100, 100, 1e9, 1e9, false}, plain, 1920, 1080},
      {"1e9 x 1e9, below a panel", {100, 100, 1e9, 1e9, false}, panel, 1920, 1016},
      {"1e9 x 1e9, maximized", {100, 100, 1e9, 1e9, true}, panel, 1920, 1016},
      {"1e9 x 1e9 at scale 2", {100, 100, 1e9, 1e9, false}, hidpi, 1440, 850},
      {"spanning two monitors stays possible", {100, 100, 4000, 1300, false}, two, 4000, 1300},
      {"1e9 x 1e9 over two monitors", {100, 100, 1e9, 1e9, false}, two, 4480, 1400},
      {"a fitting size is kept", {100, 100, 1100, 700, false}, panel, 1100, 700},
      {"the minimum wins over a small screen", {10, 10, 1e9, 1e9, false}, tiny, 1024, 640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainGeometry g = fit_main_geometry(c.saved, Result<Monitors>(c.monitors));
    // Stops here if the position is missing, since the next checks dereference it.
    ASSERT_TRUE(g.position);
    EXPECT_EQ(g.position->x, c.saved.x);
    EXPECT_EQ(g.position->y, c.saved.y);
    EXPECT_EQ(g.inner_size.width, c.width);
    EXPECT_EQ(g.inner_size.height, c.height);
    EXPECT_EQ(g.maximized, c.saved.maximized);
  }
}

TEST(MainGeometry, AHugeSavedGeometryBuildsTheWindowWithinTheScreen) {
  // Passes the oversized geometry in as loaded settings, so the limit is checked on the size the
  // window is built with.
  ShellFixture s({.hidden = false, .settings = ShellSettings{true, "stable", WindowGeometry{100, 100, 1e9, 1e9, false}}});
  s.with_window("main", [](auto& w) {
    ASSERT_TRUE(w.build.position);
    EXPECT_EQ(w.build.inner_size.width, 1920);
    EXPECT_EQ(w.build.inner_size.height, 1080);
  });
}
