// The pure helpers of the tray item: the icon's ARGB32 pixels in network byte order and the
// dbusmenu form of a label. Prints "ok:"/"FAIL:" lines; ends with 1 when a case fails.
#include <cstdio>
#include <string>
#include <vector>

#include "framework/gtk/sni_item.hpp"
#include "runner.hpp"

namespace {

int failures = 0;

void expect(bool cond, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", cond ? "ok" : "FAIL", what.c_str());
  if (!cond) ++failures;
}

}  // namespace

int main() {
  struct PixelCase {
    const char* name;
    vfw::RgbaImage img;
    std::vector<uint8_t> argb;
  };
  const std::vector<PixelCase> pixels = {
      {"one opaque pixel", {1, 1, {0x16, 0xA3, 0x4A, 0xFF}}, {0xFF, 0x16, 0xA3, 0x4A}},
      {"two pixels, one half transparent", {2, 1, {1, 2, 3, 4, 200, 100, 50, 140}}, {4, 1, 2, 3, 140, 200, 100, 50}},
      {"pixels short of the size", {2, 2, {1, 2, 3, 4}}, {}},
      {"an empty image", {0, 0, {}}, {}},
  };
  for (const auto& c : pixels) expect(vfw::gtk::argb32_network_order(c.img) == c.argb, c.name);

  struct LabelCase {
    std::string text, label;
  };
  const std::vector<LabelCase> labels = {
      {"退出Velmora", "退出Velmora"},
      {"save_as", "save__as"},
      {"__", "____"},
      {"", ""},
  };
  for (const auto& c : labels)
    expect(vfw::gtk::dbusmenu_label(c.text) == c.label, "label `" + c.text + "` -> `" + c.label + "`");
  std::fprintf(stderr, "%d failed\n", failures);
  guitest::end_program(failures ? 1 : 0);
}
