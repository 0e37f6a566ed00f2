#pragma once
// The GTK 3 + WebKitGTK backend of the desktop framework, and the desktop facilities that need
// a desktop session (notifications, global shortcut, opener, deep-link registration).
//
// This header includes no GTK or WebKit header: the program's entry point includes it to pick
// the backend, and nothing else of the program sees the toolkit.
#include <memory>
#include <string>
#include <vector>

#include "framework/backend.hpp"
#include "framework/facilities.hpp"

// Initialises GTK on the calling thread, which becomes the UI thread, and returns the backend.
// Answers nullptr when no display can be opened.
std::unique_ptr<vfw::Backend> make_gtk_backend(int* argc, char*** argv);

// Notifier (libnotify), global shortcut (keybinder), opener (GIO and the file manager's D-Bus
// interface) and deep-link scheme registration (a desktop entry). Single instance, process
// control and log-on start are not supplied here.
vfw::FacilityImpls make_gtk_facilities();

namespace vfw::gtk {

// "CommandOrControl+Alt+N" -> "<Ctrl><Alt>N" (the accelerator form keybinder understands).
Result<std::string> keybinder_accelerator(const std::string& accelerator);

// The desktop entry written for the deep-link schemes (file name and contents).
struct DesktopEntry {
  std::string file_name;
  std::string contents;
};
Result<DesktopEntry> deep_link_desktop_entry(const std::string& program_path,
                                             const std::vector<std::string>& schemes);

// Which face each live tray icon shows right now: the X11 status icon, or the item on the
// session bus registered with the StatusNotifierWatcher (under the bus name given); and
// whether its GTK menu is open. Call on the UI thread.
struct TrayFaces {
  std::string id;
  bool x11_icon = false;
  bool item_registered = false;
  std::string item_bus_name;
  bool menu_open = false;
};
std::vector<TrayFaces> gtk_tray_faces();

}  // namespace vfw::gtk
