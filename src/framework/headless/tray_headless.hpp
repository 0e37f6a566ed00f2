#pragma once
// The headless backend's tray icon: keeps what a real one would show, for tests to read,
// and lets tests click the icon or choose a menu item as a user would.
#include <mutex>

#include "framework/tray.hpp"

namespace vfw::headless {

struct HeadlessTrayState {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  bool removed = false;
  // How often each part was redrawn since the tray was built.
  int icon_sets = 0, tooltip_sets = 0, checked_sets = 0, enabled_sets = 0, text_sets = 0;
};

class HeadlessTray : public TrayImpl {
 public:
  HeadlessTray(App& app, const TraySpec& spec);

  // A copy of the recorded state (any thread).
  HeadlessTrayState state() const;
  // The user chooses an item / clicks the icon with a button (queued to the UI thread, like
  // a real event). Choosing fails for a missing, disabled or separator item.
  Status user_choose(const std::string& item_id);
  void user_click(MouseButton button, MouseButtonState state = MouseButtonState::Up,
                  TrayIconEvent::Kind kind = TrayIconEvent::Kind::Click);

  Status set_icon(const RgbaImage& icon) override;
  Status set_tooltip(const std::string& text) override;
  Status set_item_text(const std::string& item_id, const std::string& text) override;
  Status set_item_enabled(const std::string& item_id, bool enabled) override;
  Status set_item_checked(const std::string& item_id, bool checked) override;
  Status remove() override;
  Result<TrayShown> shown() override;
  Status activate_item(const std::string& item_id) override;
  Status click() override;

 private:
  TrayMenuItem* find(const std::string& item_id);  // with mu_ held
  App& app_;
  TraySpec spec_;
  mutable std::mutex mu_;
  HeadlessTrayState st_;
};

}  // namespace vfw::headless
