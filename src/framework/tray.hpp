#pragma once
// The notification-area icon and its menu.
//
// A tray icon has an id, an RGBA image, a tooltip and a menu of items (plain items, check
// items, separators). Its menu opens on the right button; a left click on the icon is
// reported to the icon handler as a click event. Both handlers run on the UI thread.
//
// `TrayIcon` and `MenuItem` are cheap, thread-safe handles. Their changes run inline on the UI
// thread and are queued in order from other threads (a queued change reports success; its
// own failure is dropped). A check item's mark changes only through `set_checked`: choosing
// the item reports the choice and leaves the mark as the program last set it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/types.hpp"

namespace vfw {

enum class MenuItemKind { Normal, Check, Separator };

struct TrayMenuItem {
  MenuItemKind kind = MenuItemKind::Normal;
  std::string id;    // the menu event id; empty for separators
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
  bool operator==(const TrayMenuItem&) const = default;
};

// The menu of a tray icon, top to bottom.
class Menu {
 public:
  Menu& item(std::string id, std::string text, bool enabled = true);
  Menu& check_item(std::string id, std::string text, bool enabled = true, bool checked = false);
  Menu& separator();
  const std::vector<TrayMenuItem>& items() const { return items_; }
  // Every item other than a separator has a non-empty id, and no id appears twice.
  Status validate() const;

 private:
  std::vector<TrayMenuItem> items_;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick } kind = Kind::Click;
  std::string id;  // the tray icon's id
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
};

// "click" or "double-click".
const char* tray_event_name(TrayIconEvent::Kind kind);

using TrayMenuHandler = std::function<void(AppHandle, const std::string& item_id)>;
using TrayIconHandler = std::function<void(AppHandle, const TrayIconEvent&)>;

// What the program asks for.
struct TrayBuild {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  Menu menu;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

// What a backend gets: the build with its handlers bound to the application.
struct TraySpec {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::function<void(const std::string& item_id)> on_menu;  // UI thread
  std::function<void(const TrayIconEvent&)> on_icon;        // UI thread
};

// What a tray shows right now, as read back from the backend.
struct TrayShown {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  bool visible = false;
};

// A backend's tray icon. Every call is made on the UI thread.
class TrayImpl {
 public:
  virtual ~TrayImpl() = default;
  virtual Status set_icon(const RgbaImage& icon) = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_item_text(const std::string& item_id, const std::string& text) = 0;
  virtual Status set_item_enabled(const std::string& item_id, bool enabled) = 0;
  virtual Status set_item_checked(const std::string& item_id, bool checked) = 0;
  // Takes the icon off the screen for good.
  virtual Status remove() = 0;
  virtual Result<TrayShown> shown() = 0;
  // Acts as the user would: choosing an (enabled) menu item, or a left click on the icon.
  virtual Status activate_item(const std::string& item_id) = 0;
  virtual Status click() = 0;
};

class MenuItem;

class TrayIcon {
 public:
  TrayIcon() = default;
  TrayIcon(std::weak_ptr<App> app, std::shared_ptr<TrayImpl> impl, std::string id,
           std::vector<TrayMenuItem> items);
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& id() const { return id_; }

  Status set_icon(RgbaImage icon) const;
  Status set_tooltip(std::string text) const;
  Status remove() const;
  // The item of the menu with this id; an empty handle when there is none.
  MenuItem menu_item(const std::string& item_id) const;

  // Reads what is on screen (waits for the UI thread when called elsewhere).
  Result<TrayShown> read_back() const;
  // Chooses a menu item / clicks the icon as the user would (queued to the UI thread).
  Status activate_menu_item(const std::string& item_id) const;
  Status click() const;

 private:
  friend class MenuItem;
  // Runs f with the backend's tray on the UI thread: inline there, else queued.
  Status change(std::function<Status(TrayImpl&)> f) const;

  std::weak_ptr<App> app_;
  std::shared_ptr<TrayImpl> impl_;
  std::string id_;
  std::vector<TrayMenuItem> items_;  // as built
};

class MenuItem {
 public:
  MenuItem() = default;
  MenuItem(TrayIcon tray, std::string id, MenuItemKind kind) : tray_(std::move(tray)), id_(std::move(id)), kind_(kind) {}
  explicit operator bool() const { return static_cast<bool>(tray_); }
  const std::string& id() const { return id_; }
  MenuItemKind kind() const { return kind_; }

  Status set_text(std::string text) const;
  Status set_enabled(bool enabled) const;
  // Check items only.
  Status set_checked(bool checked) const;

 private:
  TrayIcon tray_;
  std::string id_;
  MenuItemKind kind_ = MenuItemKind::Normal;
};

// Builds a tray icon on the application's backend (on the UI thread; waits from elsewhere).
// Fails for an empty or already used id, an invalid menu, or when the backend cannot make it.
Result<TrayIcon> create_tray(const AppHandle& app, TrayBuild build);

// Takes every tray icon of the application off the screen (part of the clean-up before exit).
void remove_trays(App& app);

}  // namespace vfw
