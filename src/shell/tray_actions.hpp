#pragma once
// What the tray and the status poller call in other parts of the shell that are still being
// built. Each function here has the interface its owner will keep; tray_actions.cpp holds the
// stand-in behaviour until the owning module replaces it (remove the stand-in then).
#include <string>

#include "framework/app.hpp"
#include "framework/facilities.hpp"

namespace vmr {

// Opens a console route in the main window (owner: console routes and deep links).
// Stand-in: shows the main window.
void open_route(vfw::AppHandle app, const std::string& route);

// Reloads the console in the main window (owner: console hosting).
// Stand-in: reloads the main window's page.
void reload_console(vfw::AppHandle app);

// Asks for confirmation and signs out; runs on its own thread (owner: sign-out).
// Stand-in: shows the main window (no session can be stored yet, so the tray never calls it).
void sign_out_thread(vfw::AppHandle app);

// Notification helpers (owner: desktop notifications). These are the final behaviour.
// The notification with its title set to "Velmora".
vfw::Notification with_app_title(vfw::Notification n);
// The last-notification record becomes "plain", dated now.
void remember_plain_notification();

}  // namespace vmr
