/*
 * Keeps a tray icon as a record in memory under one mutex: the set_ methods change the record and
 * count each change, and readers get copies. A user's action can arrive by two routes: user_choose
 * and user_click post the handler to the backend's loop, while activate_item and click run it on
 * the calling thread. The handlers come from the spec copied at construction and run with the
 * mutex released. The backend half builds trays and keeps them by id for tests to look up.
 */
#include "framework/headless/tray_headless.hpp"

#include "framework/headless/headless.hpp"

namespace vfw::headless {

HeadlessTray::HeadlessTray(App& app, const TraySpec& spec) : app_(app), spec_(spec) {
  st_.id = spec.id;
  st_.icon = spec.icon;
  st_.tooltip = spec.tooltip;
  st_.items = spec.items;
}

HeadlessTrayState HeadlessTray::state() const {
  std::lock_guard lk(mu_);
  return st_;
}

// Takes no lock itself, as the callers already hold the mutex. The pointer leads into st_.items,
// so it must not be used after they let go. A separator's id counts as missing, and of two items
// with the same id the first one is found.
TrayMenuItem* HeadlessTray::find(const std::string& item_id) {
  for (auto& it : st_.items)
    if (it.kind != MenuItemKind::Separator && it.id == item_id) return &it;
  return nullptr;
}

Status HeadlessTray::user_choose(const std::string& item_id) {
  {
    std::lock_guard lk(mu_);
    if (st_.removed) return vmr::fail_text("the tray icon was removed");
    TrayMenuItem* it = find(item_id);
    if (!it) return vmr::fail_text("no menu item `" + item_id + "`");
    if (!it->enabled) return vmr::fail_text("menu item `" + item_id + "` is disabled");
  }
  // The checks above hold for the moment of choosing; the handler runs later on the loop. The id
  // is captured by value because the caller's string may be gone by then.
  if (!app_.backend().post([this, item_id] {
        if (spec_.on_menu) spec_.on_menu(item_id);
      }))
    return vmr::fail_text(kLoopEndedText);
  return {};
}

void HeadlessTray::user_click(MouseButton button, MouseButtonState state, TrayIconEvent::Kind kind) {
  TrayIconEvent ev{kind, spec_.id, button, state};
  (void)app_.backend().post([this, ev] {
    if (spec_.on_icon) spec_.on_icon(ev);
  });
}

Status HeadlessTray::set_icon(const RgbaImage& icon) {
  std::lock_guard lk(mu_);
  st_.icon = icon;
  ++st_.icon_sets;
  return {};
}

Status HeadlessTray::set_tooltip(const std::string& text) {
  std::lock_guard lk(mu_);
  st_.tooltip = text;
  ++st_.tooltip_sets;
  return {};
}

Status HeadlessTray::set_item_text(const std::string& item_id, const std::string& text) {
  std::lock_guard lk(mu_);
  TrayMenuItem* it = find(item_id);
  if (!it) return vmr::fail_text("no menu item `" + item_id + "`");
  it->text = text;
  ++st_.text_sets;
  return {};
}

Status HeadlessTray::set_item_enabled(const std::string& item_id, bool enabled) {
  std::lock_guard lk(mu_);
  TrayMenuItem* it = find(item_id);
  if (!it) return vmr::fail_text("no menu item `" + item_id + "`");
  it->enabled = enabled;
  ++st_.enabled_sets;
  return {};
}

Status HeadlessTray::set_item_checked(const std::string& item_id, bool checked) {
  std::lock_guard lk(mu_);
  TrayMenuItem* it = find(item_id);
  if (!it) return vmr::fail_text("no menu item `" + item_id + "`");
  // Checked before anything is written, so a refused call leaves both the item and the counter as
  // they were.
  if (it->kind != MenuItemKind::Check) return vmr::fail_text("menu item `" + item_id + "` is not a check item");
  it->checked = checked;
  ++st_.checked_sets;
  return {};
}

Status HeadlessTray::remove() {
  std::lock_guard lk(mu_);
  // Only marks the icon: the record stays readable, and shown() then reports false in its last
  // field.
  st_.removed = true;
  return {};
}

Result<TrayShown> HeadlessTray::shown() {
  std::lock_guard lk(mu_);
  return TrayShown{st_.id, st_.icon, st_.tooltip, st_.items, !st_.removed};
}

Status HeadlessTray::activate_item(const std::string& item_id) {
  {
    std::lock_guard lk(mu_);
    TrayMenuItem* it = find(item_id);
    if (!it) return vmr::fail_text("no menu item `" + item_id + "`");
    if (!it->enabled) return vmr::fail_text("menu item `" + item_id + "` is disabled");
  }
  // The lock ended with the block above, so the handler can call set_item_checked or another
  // locking method without a deadlock.
  if (spec_.on_menu) spec_.on_menu(item_id);
  return {};
}

Status HeadlessTray::click() {
  if (spec_.on_icon) spec_.on_icon(TrayIconEvent{TrayIconEvent::Kind::Click, spec_.id, MouseButton::Left, MouseButtonState::Up});
  return {};
}

// ---------------------------------------------------------------- backend

Result<std::shared_ptr<TrayImpl>> HeadlessBackend::create_tray(App& app, const TraySpec& spec) {
  if (fail_next_tray) {
    // The flag works once: the next call creates a tray again.
    fail_next_tray = false;
    return vmr::fail_text("tray icon creation failed");
  }
  auto t = std::make_shared<HeadlessTray>(app, spec);
  {
    std::lock_guard lk(mu_);
    // A second tray with the same id takes the first one's place in the map; the first lives on
    // while someone still holds it.
    trays_[spec.id] = t;
  }
  return std::shared_ptr<TrayImpl>(t);
}

std::shared_ptr<HeadlessTray> HeadlessBackend::tray(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

}  // namespace vfw::headless
