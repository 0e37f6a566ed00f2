// The taskbar badge: the image drawn pixel by pixel, and set_badge through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "badge/badge.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;

namespace {

using Pixel = std::array<uint8_t, 4>;

// Pixels lie row by row with four bytes each: in a 32-wide image (16, 3) starts at byte (3 * 32 +
// 16) * 4 = 448. Nothing checks the bounds, so x and y must lie inside the image.
Pixel at(const RgbaImage& img, uint32_t x, uint32_t y) {
  const auto* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// These are compared on all four bytes, so a half-covered edge pixel equals none of them, and a
// clear pixel must have zero colour as well as zero alpha.
const Pixel kWhite{255, 255, 255, 255};
const Pixel kRed{220, 38, 38, 255};
const Pixel kClear{0, 0, 0, 0};

// The white pixels of the image.
std::set<std::pair<uint32_t, uint32_t>> white(const RgbaImage& img) {
  std::set<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (at(img, x, y) == kWhite) out.insert({x, y});
  return out;
}

// The blocks of a glyph picture ("#" set) at (left, top) and `scale`.
std::set<std::pair<uint32_t, uint32_t>> blocks(const std::vector<std::string>& rows, uint32_t left, uint32_t top,
                                               uint32_t scale) {
  // Each "#" becomes a square of scale by scale pixels. At left 10, top 6 and scale 4, a "#" in
  // row 1, column 2 covers x 18 to 21 and y 10 to 13.
  std::set<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t r = 0; r < rows.size(); ++r)
    for (uint32_t c = 0; c < rows[r].size(); ++c)
      if (rows[r][c] == '#')
        for (uint32_t dy = 0; dy < scale; ++dy)
          for (uint32_t dx = 0; dx < scale; ++dx) out.insert({left + c * scale + dx, top + r * scale + dy});
  return out;
}

}  // namespace

TEST(BadgeImage, DiscCentreCornersAndEdge) {
  auto img = draw_badge(1);
  ASSERT_EQ(img.width, 32u);
  ASSERT_EQ(img.height, 32u);
  ASSERT_EQ(img.rgba.size(), 4096u);
  // A corner pixel's centre lies 15.5 from the middle both ways, about 21.9 in all, well beyond
  // the disc's edge.
  for (auto [x, y] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(at(img, x, y), kClear) << x << "," << y;
  // Inside the disc and clear of the glyph "1" (columns 10..21, rows 6..25).
  EXPECT_EQ(at(img, 16, 3), kRed);
  // This pixel is about 10.5 from the middle, inside the disc, and its column 5 is left of the
  // glyph, which starts at column 10.
  EXPECT_EQ(at(img, 5, 16), kRed);
  // Column 0, row 16: its centre (0.5, 16.5) lies sqrt(240.5) = 15.508 from (16, 16), so the
  // coverage is 0.4919 and the alpha 125 (the whole part of 125.44).
  EXPECT_EQ(at(img, 0, 16), (Pixel{220, 38, 38, 125}));
  // The pixel (1, 3): distance sqrt(14.5^2 + 12.5^2) = 19.14, outside the disc.
  EXPECT_EQ(at(img, 1, 3), kClear);
  // The centre itself where no glyph covers it: the 9+ image leaves (16, 16) in the gap column.
  EXPECT_EQ(at(draw_badge(10), 16, 16), kRed);
}

TEST(BadgeImage, GlyphBlocksOfEachText) {
  struct Case {
    uint64_t count;
    std::set<std::pair<uint32_t, uint32_t>> expected;
  };
  // At scale 3 the "9" fills columns 5 to 13 and the "+" columns 17 to 25, with three columns
  // between them. Both span rows 8 to 22.
  auto nine_plus = blocks({"###", "#.#", "###", "..#", "###"}, 5, 8, 3);
  for (auto p : blocks({"...", ".#.", "###", ".#.", "..."}, 17, 8, 3)) nine_plus.insert(p);
  // A single digit is 3 by 5 blocks at scale 4, so 12 by 20 pixels from (10, 6). From 10 upwards
  // the picture no longer depends on the count.
  const std::vector<Case> cases = {
      {1, blocks({".#.", "##.", ".#.", ".#.", "###"}, 10, 6, 4)},
      {9, blocks({"###", "#.#", "###", "..#", "###"}, 10, 6, 4)},
      {4, blocks({"#.#", "#.#", "###", "..#", "..#"}, 10, 6, 4)},
      {7, blocks({"###", "..#", ".#.", ".#.", ".#."}, 10, 6, 4)},
      {10, nine_plus},
      {57, nine_plus},
      {9999, nine_plus},
  };
  // Comparing whole sets catches stray white pixels as well as missing ones.
  for (const auto& c : cases) EXPECT_EQ(white(draw_badge(c.count)), c.expected) << c.count;
}

TEST(Badge, ApplySetsAndRemovesTheMainWindowOverlay) {
  ShellFixture s({.hidden = false});
  ASSERT_TRUE(apply_badge(*s.app, 3).ok());
  std::optional<RgbaImage> overlay;
  s.with_window("main", [&](auto& st) { overlay = st.overlay; });
  ASSERT_TRUE(overlay.has_value());
  EXPECT_EQ(overlay->rgba, draw_badge(3).rgba);
  ASSERT_TRUE(apply_badge(*s.app, 0).ok());
  s.with_window("main", [&](auto& st) { overlay = st.overlay; });
  EXPECT_FALSE(overlay.has_value());
}

TEST(Badge, SetBadgeFromTheConsoleClampsAndChecksItsArgument) {
  ShellFixture s({.hidden = false});
  auto main = s.app->get_window("main");
  // The command is accepted from the console alone, so the window has to show a console page
  // before the calls that claim to come from it.
  ASSERT_TRUE(main.navigate(*Url::parse(std::string(kTestConsole) + "home")).ok());
  const std::string page = std::string(kTestConsole) + "home";

  struct Case {
    const char* body;
    int status;
    std::optional<uint64_t> drawn;  // nothing: the overlay is removed
  };
  // The order matters: 5 puts an overlay up, so the next case can show that -5, clamped to 0,
  // takes it down.
  const std::vector<Case> cases = {
      {R"({"count":5})", 200, 5},
      {R"({"count":-5})", 200, std::nullopt},
      {R"({"count":12345})", 200, 9999},
  };
  for (const auto& c : cases) {
    auto r = s.harness->invoke("main", page, "set_badge", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.body, "null");
    std::optional<RgbaImage> overlay;
    s.with_window("main", [&](auto& st) { overlay = st.overlay; });
    if (c.drawn) {
      ASSERT_TRUE(overlay.has_value()) << c.body;
      EXPECT_EQ(overlay->rgba, draw_badge(*c.drawn).rgba) << c.body;
    } else {
      EXPECT_FALSE(overlay.has_value()) << c.body;
    }
  }

  // Bad arguments never reach the overlay.
  ASSERT_EQ(s.harness->invoke("main", page, "set_badge", R"({"count":2})").status, 200);
  for (const char* body : {R"({"count":2.5})", R"({"count":"3"})", R"({})"}) {
    auto r = s.harness->invoke("main", page, "set_badge", body);
    EXPECT_NE(r.status, 200) << body;
    std::optional<RgbaImage> overlay;
    s.with_window("main", [&](auto& st) { overlay = st.overlay; });
    ASSERT_TRUE(overlay.has_value());
    EXPECT_EQ(overlay->rgba, draw_badge(2).rgba) << body;
  }
}

TEST(Badge, SetBadgeFailsAsUnavailableOrForbidden) {
  ShellFixture s({.hidden = false});
  // The shell page is not the console.
  auto r = s.harness->invoke("main", kShellPage, "set_badge", R"({"count":1})");
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(vfw::Json::parse(r.body), vfw::Json({{"code", "forbidden"}}));

  auto main = s.app->get_window("main");
  ASSERT_TRUE(main.navigate(*Url::parse(std::string(kTestConsole) + "home")).ok());
  // The window is on the console by now, so the guard lets the call through and the failure comes
  // from the overlay itself, which gives a different code.
  s.with_window("main", [&](auto& st) { st.fail_overlay = true; });
  r = s.harness->invoke("main", std::string(kTestConsole) + "home", "set_badge", R"({"count":1})");
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(vfw::Json::parse(r.body), vfw::Json({{"code", "unavailable"}}));
}
