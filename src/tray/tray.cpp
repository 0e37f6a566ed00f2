/*
 * Turns the core's phase and last status into a level and a paused flag, and draws these as icon,
 * tooltip and check mark. Set-up builds the tray in its unconnected look and stores the handles in
 * AppState; refreshes and menu syncing go through those handles and do nothing until they are
 * there. A refresh redraws only when it differs from what was last shown, which is recorded beside
 * the handles. Menu handlers hand slow work to other threads and reach other areas through the
 * hooks. Pausing sends a request to the core, then asks for a poll and announces the change.
 */
#include "tray/tray.hpp"

#include <cmath>
#include <cstring>
#include <memory>

#include "auth/auth_client.hpp"
#include "common/diag.hpp"
#include "common/png.hpp"
#include "config/logo.hpp"
#include "common/threads.hpp"
#include "core/core_client.hpp"
#include "routes/routes.hpp"
#include "windows/windows.hpp"

namespace vmr {

// ---------------------------------------------------------------- level and texts

TrayStatus tray_status_of(CorePhase phase, const std::optional<Json>& status) {
  // A stored status counts only while the core is ready, so one left from before a restart cannot
  // colour the icon.
  if (phase != CorePhase::ready || !status) return {TrayLevel::grey, false};
  const Json& s = *status;
  bool paused = false;
  TrayLevel level = TrayLevel::grey;
  if (s.is_object()) {
    auto p = s.find("paused");
    auto st = s.find("state");
    // Either sign of a pause is enough, and it does not affect the level:
    // {"state":"paused","tray":"green"} gives green and paused. A "tray" text outside the three
    // names below leaves the level grey.
    paused = (p != s.end() && p->is_boolean() && p->get<bool>()) ||
             (st != s.end() && st->is_string() && st->get_ref<const std::string&>() == "paused");
    auto t = s.find("tray");
    if (t != s.end() && t->is_string()) {
      const auto& v = t->get_ref<const std::string&>();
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

std::array<uint8_t, 3> tray_dot_colour(TrayLevel level) {
  switch (level) {
    case TrayLevel::green: return {0x16, 0xA3, 0x4A};
    case TrayLevel::yellow: return {0xF5, 0x9E, 0x0B};
    case TrayLevel::red: return {0xDC, 0x26, 0x26};
    case TrayLevel::grey: break;
  }
  return {0x9C, 0xA3, 0xAF};
}

std::string tray_tooltip(TrayLevel level, bool paused) {
  switch (level) {
    // The pause shows in the tooltip only at green; yellow and red keep their own texts because
    // they ask the user for something.
    case TrayLevel::green: return paused ? kTooltipPaused : kTooltipOnline;
    case TrayLevel::yellow: return kTooltipWaiting;
    case TrayLevel::red: return kTooltipAttention;
    case TrayLevel::grey: break;
  }
  return kTooltipOffline;
}

// ---------------------------------------------------------------- the icon image

vfw::RgbaImage paint_tray_icon(vfw::RgbaImage img, TrayLevel level) {
  const uint32_t W = img.width, H = img.height;
  // The loops below index by width and height, so a buffer of another size is returned untouched.
  if (img.rgba.size() != static_cast<size_t>(W) * H * 4) return img;
  if (level == TrayLevel::grey) {
    for (size_t k = 0; k + 3 < img.rgba.size(); k += 4) {
      const unsigned r = img.rgba[k], g = img.rgba[k + 1], b = img.rgba[k + 2], a = img.rgba[k + 3];
      // The weights add up to 100, so white stays 255 and pure red becomes 30 * 255 / 100 = 76.
      // Opacity drops to 55 %: an alpha of 255 becomes 140. The dot is drawn afterwards and is not
      // faded.
      const auto grey = static_cast<uint8_t>((30 * r + 59 * g + 11 * b) / 100);
      img.rgba[k] = img.rgba[k + 1] = img.rgba[k + 2] = grey;
      img.rgba[k + 3] = static_cast<uint8_t>(a * 55 / 100);
    }
  }
  if (W == 0 || H == 0) return img;
  const float w = static_cast<float>(W), h = static_cast<float>(H);
  // Dot radius and ring width both scale with the image width. At 100 x 100 they are 24 and 6,
  // which puts the centre at (70, 70) and lets the ring just touch the right and bottom edges.
  const float r = 0.24f * w, g = 0.06f * w;
  const float cx = w - r - g, cy = h - r - g;
  const auto dot = tray_dot_colour(level);
  for (uint32_t i = 0; i < H; ++i) {
    for (uint32_t j = 0; j < W; ++j) {
      // Distances are measured from the pixel's centre, hence the half.
      const float dx = static_cast<float>(j) + 0.5f - cx, dy = static_cast<float>(i) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      uint8_t* p = img.rgba.data() + (static_cast<size_t>(i) * W + j) * 4;
      if (d <= r) {
        p[0] = dot[0], p[1] = dot[1], p[2] = dot[2], p[3] = 255;
      } else if (d <= r + g) {
        // An opaque white ring sets the dot off from the logo; pixels beyond it keep what they
        // had.
        p[0] = p[1] = p[2] = p[3] = 255;
      }
    }
  }
  return img;
}

vfw::RgbaImage render_tray_icon(TrayLevel level) {
  // The logo is decoded once; each rendering paints a copy.
  static const vfw::RgbaImage logo = [] {
    // A logo that fails to decode becomes a 0 x 0 image, which paint_tray_icon returns as it is.
    auto img = decode_png_rgba(logo_png());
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
  // Checked before the handles are stored, so whoever finds handles in AppState can count on both
  // items.
  if (!handles->pause_item || !handles->sign_out_item) return fail_text("the tray menu lacks its items");
  auto state = app_state(*app);
  // The handles are complete before they are stored, since other threads may read them from then
  // on. The sync below finds them through AppState and would do nothing if it ran first.
  state->tray_handles.set(handles);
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
  // Comparing, recording and drawing happen in one call on the shown state, so two refreshes
  // cannot mix their changes.
  handles->shown.with([&](TrayShownState& shown) {
    const auto level = static_cast<uint8_t>(now.level);
    const uint8_t paused = now.paused ? 1 : 0;
    // The recorded level starts at 0, which is also green, so the paused value 2 is what makes
    // sure the first refresh draws.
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
  // A missing session store counts as no session, and the item is disabled.
  const bool stored = shell->session_store && shell->session_store->has_session();
  (void)handles->sign_out_item.set_enabled(stored);
}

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

void on_tray_menu(vfw::AppHandle app, const std::string& id) {
  const TrayHooks& hooks = hooks_of<TrayHooks>(*app);
  if (id == "new") {
    run_off_ui_thread(*app, "tray-new", [app] { open_route(app, "/contents/new"); });
  } else if (id == "open") {
    reveal_app(app, "tray-open");
  } else if (id == "reload") {
    // The hook is copied into the closure, so the worker holds no reference to `hooks`.
    run_off_ui_thread(*app, "tray-reload", [app, f = hooks.reload_console] { f(app); });
  } else if (id == "local") {
    run_off_ui_thread(*app, "tray-local", [app] { show_local_window(app, std::string("/")); });
  } else if (id == "pause") {
    // The request to the core can take seconds, so it gets a thread of its own.
    spawn_unnamed("pause", [app] { toggle_pause(app); });
  } else if (id == "sign_out") {
    auto shell = app->find_managed_state<Shell>();
    const bool stored = shell && shell->session_store && shell->session_store->has_session();
    // The session is looked up again at the click, because the item's enabled state may lag
    // behind. Without a session there is nothing to sign out of, and the main window is shown.
    if (!stored) {
      show_main_window(*app);
      return;
    }
    spawn_unnamed("sign-out", [app, f = hooks.sign_out] { f(app); });
  } else if (id == "quit") {
    hooks.quit(app);
  }
}

void on_tray_icon(vfw::AppHandle app, const vfw::TrayIconEvent& event) {
  if (event.kind == vfw::TrayIconEvent::Kind::Click && event.button == vfw::MouseButton::Left &&
      event.button_state == vfw::MouseButtonState::Up) {
    reveal_app(app, "tray-click");
    return;
  }
  auto state = app->find_managed_state<AppState>();
  // Counts the events that did nothing; before set-up has stored the handles there is no counter
  // and the event is dropped.
  if (auto handles = state ? state->tray_handles.get() : nullptr) ++handles->ignored_icon_events;
}

void toggle_pause(vfw::AppHandle app) {
  auto state = app_state(*app);
  // The direction comes from the last stored status, not from the check mark. When the core is not
  // ready or has no status, this reads as not paused and the request is a pause.
  const bool paused = tray_level(*state).paused;
  if (!state->core_link) return;
  auto r = core_request(*state->core_link, "POST", paused ? "/v1/resume" : "/v1/pause", std::nullopt, 5);
  // On failure nothing is polled or announced, and the tray keeps showing the last known state.
  if (!r) return;
  hooks_of<TrayHooks>(*app).poll_now(app);
  app->emit("core://changed", nullptr);
}

}  // namespace vmr
