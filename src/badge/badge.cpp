/*
 * Paints the count badge into an RGBA buffer in memory, gives it to the main window as its overlay
 * icon and then passes the plain number on to the launcher. The buffer starts out transparent and
 * is painted in layers, the disc first and the glyphs over it, so that order matters. The
 * set_badge command brings its argument into range and leaves the rest to apply_badge.
 */
#include "badge/badge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "platform/launcher_entry.hpp"

namespace vmr {

namespace {

// 3 x 5 glyphs, top row first; the bit of value 4 is the left column.
using Glyph = std::array<uint8_t, 5>;
constexpr std::array<Glyph, 9> kDigits = {{
    {0b010, 0b110, 0b010, 0b010, 0b111},  // 1
    {0b111, 0b001, 0b111, 0b100, 0b111},  // 2
    {0b111, 0b001, 0b111, 0b001, 0b111},  // 3
    {0b101, 0b101, 0b111, 0b001, 0b001},  // 4
    {0b111, 0b100, 0b111, 0b001, 0b111},  // 5
    {0b111, 0b100, 0b111, 0b101, 0b111},  // 6
    {0b111, 0b001, 0b010, 0b010, 0b010},  // 7
    {0b111, 0b101, 0b111, 0b101, 0b111},  // 8
    {0b111, 0b101, 0b111, 0b001, 0b111},  // 9
}};
constexpr Glyph kPlus = {0b000, 0b010, 0b111, 0b010, 0b000};

// Overwrites the pixel, alpha included, instead of blending with what is there. Coordinates
// outside the image are dropped.
void put(RgbaImage& img, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (x >= img.width || y >= img.height) return;
  auto* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

void draw_disc(RgbaImage& img) {
  for (uint32_t y = 0; y < kBadgeSize; ++y) {
    for (uint32_t x = 0; x < kBadgeSize; ++x) {
      const double dx = x + 0.5 - 16.0, dy = y + 0.5 - 16.0;
      // Coverage falls from 1 to 0 over the outermost pixel of the radius, which smooths the edge:
      // a distance of 15.5 gives 0.5 and alpha 127, while 16 or more is skipped and stays
      // transparent.
      const double coverage = std::clamp(16.0 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      if (coverage <= 0.0) continue;
      const auto alpha = static_cast<uint8_t>(std::min(255.0, std::floor(coverage * 255.0)));
      put(img, x, y, 220, 38, 38, alpha);
    }
  }
}

void draw_text(RgbaImage& img, const std::vector<Glyph>& glyphs, uint32_t scale) {
  const auto n = static_cast<uint32_t>(glyphs.size());
  // A glyph takes three columns and a blank one, less the blank after the last. One digit at scale
  // 4 is 12 x 20 pixels, placed at (10, 6); "9+" at scale 3 is 21 x 15, placed at (5, 8). The
  // subtractions below are unsigned, so the text has to fit into the badge.
  const uint32_t width = scale * (4 * n - 1), height = 5 * scale;
  const uint32_t left = (kBadgeSize - width) / 2, top = (kBadgeSize - height) / 2;
  for (uint32_t g = 0; g < n; ++g) {
    for (uint32_t row = 0; row < 5; ++row) {
      for (uint32_t col = 0; col < 3; ++col) {
        if (!(glyphs[g][row] & (4u >> col))) continue;
        const uint32_t x0 = left + (g * 4 + col) * scale, y0 = top + row * scale;
        for (uint32_t dy = 0; dy < scale; ++dy)
          for (uint32_t dx = 0; dx < scale; ++dx) put(img, x0 + dx, y0 + dy, 255, 255, 255, 255);
      }
    }
  }
}

void cmd_set_badge(const vfw::Invoke& inv, int64_t count) {
  // A negative count becomes 0 and removes the badge; cast without the clamp, -1 would turn into a
  // huge count and draw "9+".
  const int64_t clamped = std::clamp<int64_t>(count, 0, 9999);
  if (!apply_badge(inv.app(), static_cast<uint64_t>(clamped))) return inv.reject(command_error("unavailable"));
  inv.resolve(nullptr);
}

}  // namespace

std::string badge_desktop_id(const vfw::App& app) { return app.identifier() + ".desktop"; }

RgbaImage draw_badge(uint64_t count) {
  RgbaImage img;
  img.width = kBadgeSize;
  img.height = kBadgeSize;
  img.rgba.assign(static_cast<size_t>(kBadgeSize) * kBadgeSize * 4, 0);
  draw_disc(img);
  if (count >= 1 && count <= 9)
    draw_text(img, {kDigits[count - 1]}, 4);
  else if (count > 9)
    draw_text(img, {kDigits[8], kPlus}, 3);
  return img;
}

Result<void, std::string> apply_badge(vfw::App& app, uint64_t count) {
  vfw::Window main = app.get_window("main");
  if (!main) return {};
  std::optional<RgbaImage> image;
  if (count > 0) image = draw_badge(count);
  // A failed overlay returns before the launcher is told anything. The result of publishing is
  // discarded, so the overlay alone decides success.
  if (!main.set_overlay_icon(std::move(image))) return fail(std::string(kBadgeFailed));
  // Docks and panels read the count from the launcher-entry signal; a session without a bus
  // (or without a listener) simply has no launcher count.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) (void)platform::publish_launcher_count(badge_desktop_id(app), count);
  return {};
}

std::vector<CommandEntry> badge_commands() {
  return {command("set_badge", Guard::Console, Kind::Sync, cmd_set_badge, {"count"})};
}

}  // namespace vmr
