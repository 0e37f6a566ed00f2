#pragma once
// Delivery of a notification's route when the main window gains focus soon after the
// notification was shown (on_main_window_focused calls it with a recent routed record).
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace vmr {

// Opens the remembered notification's target (a console route, or none). Called on the UI
// thread; the work itself leaves the UI thread.
void on_notification_focus(vfw::AppHandle app, std::optional<std::string> route);

}  // namespace vmr
