#pragma once
// A tray icon as a StatusNotifierItem on the session bus, for desktops whose panel shows tray
// icons through an org.kde.StatusNotifierWatcher (KDE Plasma, GNOME's AppIndicator extension,
// XFCE, Cinnamon, LXQt, Wayland sessions).
//
// The item owns the name "org.kde.StatusNotifierItem-<pid>-<n>", serves the item interface at
// /StatusNotifierItem and its menu (libdbusmenu) at /MenuBar, and registers itself with the
// watcher whenever one is on the bus: at start, whenever a watcher appears later, and again
// after a watcher went away and came back. `on_shown_changed` tells the owner when the item
// starts or stops being the tray's face, so that the X11 icon can stand in for it; when the
// bus connection closes the item stays down for good.
//
// Everything runs on the UI thread (the thread that owns the default main context).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/tray.hpp"

namespace vfw::gtk {

struct SniHooks {
  std::function<void()> activate;                 // the primary action (a left click)
  std::function<void()> secondary_activate;       // the middle button
  std::function<void(int x, int y)> context_menu;  // the host asks us to open the menu ourselves
  std::function<void(const std::string& item_id)> menu_clicked;  // an enabled item was chosen
  std::function<void()> on_shown_changed;         // `shown()` may have changed
};

struct SniDescription {
  std::string id;     // the item's Id
  std::string title;  // the item's Title
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
};

class SniItem {
 public:
  SniItem(SniDescription desc, SniHooks hooks);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Connects to the session bus (only when one is configured: no bus is started for us) and
  // exports the item. Answers false when there is no bus to use.
  bool start();
  // Takes the item off the bus for good.
  void stop();

  // The item is, or is about to be, shown by a watcher's host: true from the moment a watcher
  // is seen until it goes away, a registration fails, the item loses its bus name, the bus
  // closes or the item is stopped.
  bool shown() const;
  // The watcher accepted the registration.
  bool registered() const;
  const std::string& bus_name() const;

  void set_icon(const RgbaImage& icon);
  void set_tooltip(const std::string& text);
  void set_item_text(const std::string& id, const std::string& text);
  void set_item_enabled(const std::string& id, bool enabled);
  void set_item_checked(const std::string& id, bool checked);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// ARGB32 pixels in network byte order (A, R, G, B per pixel), as an item's icon carries them.
std::vector<uint8_t> argb32_network_order(const RgbaImage& img);

// A label for a dbusmenu item: "_" marks a mnemonic there, so a literal one is doubled.
std::string dbusmenu_label(const std::string& text);

}  // namespace vfw::gtk
