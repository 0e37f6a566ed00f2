/*
 * Turns the core's phase and last status into a tray level and paused flag, and shows them as
 * icon, tooltip and menu check mark. set_up_tray builds the tray and stores its handles in
 * AppState; until then the refresh functions return without doing anything. refresh_tray
 * recomputes the state and touches the tray only when it differs from the recorded one. Icons come
 * from one decoded logo, painted afresh for each change. Menu and icon events come back through
 * the handlers at the end, which pass most work to other threads.
 */
#include "shell/tray.hpp"

#include <png.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "auth/auth_client.hpp"
#include "common/diag.hpp"
#include "common/threads.hpp"
#include "core/core_client.hpp"
#include "shell/exit.hpp"
#include "shell/status_poller.hpp"
#include "shell/tray_actions.hpp"
#include "shell/windows.hpp"

namespace vmr {

// ---------------------------------------------------------------- level and texts

TrayStatus tray_status_of(CorePhase phase, const std::optional<Json>& status) {
  // Without a ready core an old status says nothing current, so even a stored "paused" is dropped
  // here.
  if (phase != CorePhase::ready || !status) return {TrayLevel::grey, false};
  const Json& s = *status;
  bool paused = false;
  TrayLevel level = TrayLevel::grey;
  if (s.is_object()) {
    // Either field is enough: {"paused": false, "state": "paused"} still counts as paused. Types
    // are tested before reading, so a mistyped field is treated as absent.
    auto p = s.find("paused");
    auto st = s.find("state");
    paused = (p != s.end() && p->is_boolean() && p->get<bool>()) ||
             (st != s.end() && st->is_string() && st->get_ref<const std::string&>() == "paused");
    auto t = s.find("tray");
    if (t != s.end() && t->is_string()) {
      const auto& v = t->get_ref<const std::string&>();
      // An unknown word leaves the level grey but keeps the paused flag found above.
      if (v == "green") level = TrayLevel::green;
      else if (v == "yellow") level = TrayLevel::yellow;
      else if (v == "red") level = TrayLevel::red;
    }
  }
  return {level, paused};
}

TrayStatus tray_level(const AppState& state) {
  std::optional<Json> status = state.last_status.get();
  if (!state.core_link) return {TrayLevel::grey, false};
  return tray_status_of(core_state_snapshot(*state.core_link).phase, status);
}

// Grey leaves the switch and shares the final return with any value outside the enum.
std::array<uint8_t, 3> tray_dot_colour(TrayLevel level) {
  switch (level) {
    case TrayLevel::green: return {0x16, 0xA3, 0x4A};
    case TrayLevel::yellow: return {0xF5, 0x9E, 0x0B};
    case TrayLevel::red: return {0xDC, 0x26, 0x26};
    case TrayLevel::grey: break;
  }
  return {0x9C, 0xA3, 0xAF};
}

// Pausing changes the text only at green; the yellow and red texts take precedence over it.
std::string tray_tooltip(TrayLevel level, bool paused) {
  switch (level) {
    case TrayLevel::green: return paused ? kTooltipPaused : kTooltipOnline;
    case TrayLevel::yellow: return kTooltipWaiting;
    case TrayLevel::red: return kTooltipAttention;
    case TrayLevel::grey: break;
  }
  return kTooltipOffline;
}

// ---------------------------------------------------------------- the icon image

namespace {
// Read cursor over the encoded bytes, which it does not own; pos never exceeds data.size().
struct PngReader {
  std::span<const unsigned char> data;
  size_t pos = 0;
};

void png_read_from_span(png_structp png, png_bytep out, png_size_t len) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  // Because pos stays within the data, the subtraction cannot wrap. png_error does not return, so
  // the copy below runs only when enough bytes remain.
  if (len > r->data.size() - r->pos) png_error(png, "unexpected end of the image data");
  std::memcpy(out, r->data.data() + r->pos, len);
  r->pos += len;
}

// libpng requires that an error handler never returns. The message is copied into Decode::error
// first, so that it is still there after the jump.
void png_on_error(png_structp png, png_const_charp msg) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = msg ? msg : "PNG error";
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}
}  // namespace

Result<vfw::RgbaImage> decode_png_rgba(std::span<const unsigned char> bytes) {
  // The length test comes first because the signature check reads eight bytes.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return fail_text("not a PNG image");
  // Everything the decoder writes lives on the heap behind a pointer that is set before the
  // error jump point and never changed after it.
  struct Decode {
    std::string error;
    PngReader reader;
    vfw::RgbaImage out;
    std::vector<png_bytep> rows;
  };
  const auto ctx = std::make_unique<Decode>();
  // Reading starts at 0, since libpng expects the signature again unless told that it was already
  // consumed.
  ctx->reader = PngReader{bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx->error, png_on_error, png_on_warning);
  if (!png) return fail_text("the PNG decoder could not start");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail_text("the PNG decoder could not start");
  }
  // Every later png_error lands here with a nonzero result, so the one cleanup serves all decoding
  // failures. The jump runs no destructors, which is why the buffers belong to ctx and are freed
  // on return.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail_text("PNG decoding failed: " + ctx->error);
  }
  png_set_read_fn(png, &ctx->reader, png_read_from_span);
  // Larger images fail while the header is read, which caps the pixel buffer at 4096 * 4096 * 4
  // bytes, or 64 MiB.
  png_set_user_limits(png, 4096, 4096);
  png_read_info(png, info);
  // Whatever the stored form: 8 bits per channel, RGBA.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  // Images without alpha become fully opaque; existing alpha is kept.
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Applies the transformations requested above to info, so the row size read below describes the
  // output, not the stored form.
  png_read_update_info(png, info);
  ctx->out.width = png_get_image_width(png, info);
  ctx->out.height = png_get_image_height(png, info);
  // The row pointers assume four bytes per pixel; any other layout would make libpng write past a
  // row.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(ctx->out.width) * 4) png_error(png, "unexpected row layout");
  ctx->out.rgba.resize(static_cast<size_t>(ctx->out.width) * ctx->out.height * 4);
  ctx->rows.resize(ctx->out.height);
  // The rows point into out.rgba, so that vector must not be resized from here until decoding
  // ends.
  for (uint32_t y = 0; y < ctx->out.height; ++y)
    ctx->rows[y] = ctx->out.rgba.data() + static_cast<size_t>(y) * ctx->out.width * 4;
  png_read_image(png, ctx->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(ctx->out);
}

vfw::RgbaImage paint_tray_icon(vfw::RgbaImage img, TrayLevel level) {
  const uint32_t W = img.width, H = img.height;
  // A buffer that does not match its dimensions is returned unpainted, as the loops below index by
  // width and height.
  if (img.rgba.size() != static_cast<size_t>(W) * H * 4) return img;
  if (level == TrayLevel::grey) {
    for (size_t k = 0; k + 3 < img.rgba.size(); k += 4) {
      const unsigned r = img.rgba[k], g = img.rgba[k + 1], b = img.rgba[k + 2], a = img.rgba[k + 3];
      // Weighted brightness with weights adding up to 100, so the result fits a byte: pure red
      // (255, 0, 0) gives 7650 / 100 = 76.
      const auto grey = static_cast<uint8_t>((30 * r + 59 * g + 11 * b) / 100);
      img.rgba[k] = img.rgba[k + 1] = img.rgba[k + 2] = grey;
      // Fades the logo to 55 percent of its own alpha; 255 becomes 140, and transparent pixels
      // stay transparent.
      img.rgba[k + 3] = static_cast<uint8_t>(a * 55 / 100);
    }
  }
  if (W == 0 || H == 0) return img;
  const float w = static_cast<float>(W), h = static_cast<float>(H);
  // The dot's radius and its white rim scale with the width. At 32 by 32, r is 7.68, g is 1.92 and
  // the centre is (22.4, 22.4), so the rim just touches the right and bottom edges.
  const float r = 0.24f * w, g = 0.06f * w;
  const float cx = w - r - g, cy = h - r - g;
  const auto dot = tray_dot_colour(level);
  for (uint32_t i = 0; i < H; ++i) {
    for (uint32_t j = 0; j < W; ++j) {
      // Distances are measured from pixel centres, hence the half-pixel offset.
      const float dx = static_cast<float>(j) + 0.5f - cx, dy = static_cast<float>(i) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      uint8_t* p = img.rgba.data() + (static_cast<size_t>(i) * W + j) * 4;
      if (d <= r) {
        // Dot and rim are written opaque after the grey fade, so they keep full strength at every
        // level.
        p[0] = dot[0], p[1] = dot[1], p[2] = dot[2], p[3] = 255;
      } else if (d <= r + g) {
        p[0] = p[1] = p[2] = p[3] = 255;
      }
    }
  }
  return img;
}

vfw::RgbaImage render_tray_icon(TrayLevel level) {
  // The logo is decoded once; each rendering paints a copy.
  static const vfw::RgbaImage logo = [] {
    // A failed decode is kept as an empty image for the rest of the run; painting then returns it
    // empty.
    auto img = decode_png_rgba(tray_logo_png());
    return img ? *img : vfw::RgbaImage{};
  }();
  return paint_tray_icon(logo, level);
}

// ---------------------------------------------------------------- building

vfw::TrayBuild tray_build() {
  vfw::TrayBuild b;
  b.id = "main";
  b.icon = render_tray_icon(TrayLevel::grey);
  b.tooltip = kTooltipOffline;
  // These ids are matched by on_tray_menu, and "pause" and "sign_out" are also looked up by
  // set_up_tray; change them together.
  b.menu.item("new", "新建内容")
      .item("open", "打开Velmora")
      .item("reload", "刷新控制台")
      .item("local", "打开这台电脑")
      .separator()
      .check_item("pause", "暂停接收任务", true, false)
      .separator()
      .item("sign_out", "退出登录", false)
      .item("quit", "退出Velmora");
  b.on_menu_event = on_tray_menu;
  b.on_icon_event = on_tray_icon;
  return b;
}

Status set_up_tray(const vfw::AppHandle& app) {
  auto tray = vfw::create_tray(app, tray_build());
  if (!tray) return fail(tray.error());
  auto handles = std::make_shared<TrayHandles>();
  handles->tray_icon = *tray;
  handles->pause_item = tray->menu_item("pause");
  handles->sign_out_item = tray->menu_item("sign_out");
  // Handles are published only when both items exist, so later users need not expect a half-filled
  // set.
  if (!handles->pause_item || !handles->sign_out_item) return fail_text("the tray menu lacks its items");
  auto state = app_state(*app);
  state->tray_handles.set(handles);
  // Must follow the set above, because it finds the item through the stored handles.
  sync_sign_out_item(*app);
  return {};
}

// ---------------------------------------------------------------- refreshing

void refresh_tray(vfw::App& app) {
  auto state = app.find_managed_state<AppState>();
  if (!state) return;
  const TrayStatus now = tray_level(*state);
  auto handles = state->tray_handles.get();
  if (!handles) return;
  handles->shown.with([&](TrayShownState& shown) {
    const auto level = static_cast<uint8_t>(now.level);
    const uint8_t paused = now.paused ? 1 : 0;
    // A recorded paused value of 2 equals neither real state, so it forces an update whatever the
    // level.
    if (shown.paused != 2 && shown.paused == paused && shown.level == level) return;
    shown.level = level;
    shown.paused = paused;
    // Each change goes to the UI thread in this order; failures are ignored.
    (void)handles->tray_icon.set_icon(render_tray_icon(now.level));
    (void)handles->tray_icon.set_tooltip(tray_tooltip(now.level, now.paused));
    (void)handles->pause_item.set_checked(now.paused);
  });
}

void sync_sign_out_item(vfw::App& app) {
  auto state = app.find_managed_state<AppState>();
  auto shell = app.find_managed_state<Shell>();
  if (!state || !shell) return;
  auto handles = state->tray_handles.get();
  if (!handles) return;
  // A missing session store counts as no session, which disables the item.
  const bool stored = shell->session_store && shell->session_store->has_session();
  (void)handles->sign_out_item.set_enabled(stored);
}

// Gives an empty item when the state or the tray does not exist yet.
vfw::MenuItem pause_menu_item(vfw::App& app) {
  auto state = app.find_managed_state<AppState>();
  if (!state) return {};
  auto handles = state->tray_handles.get();
  return handles ? handles->pause_item : vfw::MenuItem{};
}

// ---------------------------------------------------------------- handlers

namespace {
// Starts an unnamed worker; if that fails, one line and the action is dropped.
void spawn_unnamed(const std::string& what, std::function<void()> body) {
  auto st = spawn_thread("", std::move(body));
  if (!st) shell_log("起线程失败（" + what + "）：" + st.error().text());
}
}  // namespace

// Unknown ids are ignored. The lambdas capture the handle by value because they may run after this
// call has returned.
void on_tray_menu(vfw::AppHandle app, const std::string& id) {
  if (id == "new") {
    run_off_ui_thread("tray-new", [app] { open_route(app, "/contents/new"); });
  } else if (id == "open") {
    reveal_app(app, "tray-open");
  } else if (id == "reload") {
    run_off_ui_thread("tray-reload", [app] { reload_console(app); });
  } else if (id == "local") {
    run_off_ui_thread("tray-local", [app] { show_local_window(app, std::string("/")); });
  } else if (id == "pause") {
    spawn_unnamed("pause", [app] { toggle_pause(app); });
  } else if (id == "sign_out") {
    auto shell = app->find_managed_state<Shell>();
    // Checked again at click time, since the item's enabled state dates from the last sync.
    const bool stored = shell && shell->session_store && shell->session_store->has_session();
    if (!stored) {
      show_main_window(*app);
      return;
    }
    spawn_unnamed("sign-out", [app] { sign_out_thread(app); });
  } else if (id == "quit") {
    quit_app(app);
  }
}

void on_tray_icon(vfw::AppHandle app, const vfw::TrayIconEvent& event) {
  // Reacts to the release only, so one click does not reveal the window twice.
  if (event.kind == vfw::TrayIconEvent::Kind::Click && event.button == vfw::MouseButton::Left &&
      event.button_state == vfw::MouseButtonState::Up)
    reveal_app(app, "tray-click");
}

void toggle_pause(vfw::AppHandle app) {
  auto state = app_state(*app);
  // The direction comes from the last stored status, not from a fresh query: paused sends resume,
  // anything else sends pause.
  const bool paused = tray_level(*state).paused;
  if (!state->core_link) return;
  auto r = core_request(*state->core_link, "POST", paused ? "/v1/resume" : "/v1/pause", std::nullopt, 5);
  // A failed request skips both the poll and the event.
  if (!r) return;
  poll_status_tick(app);
  app->emit("core://changed", nullptr);
}

}  // namespace vmr
