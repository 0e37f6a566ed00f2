#pragma once
// How the areas reach each other: each publishing area offers a listener record, and this is
// the one place that manages those records and connects them.
#include <string>

#include "framework/app.hpp"

namespace vmr {

// Manages the listener records of the tray, the status poller, the view, the windows and the
// exit paths for `app`, and connects them. Set-up calls it before it builds anything; a test
// application built from the set-up functions calls it too.
void connect_areas(const vfw::AppHandle& app);

// The program's configuration record for `console_url`, its permission sets naming the merged
// command table.
Result<vfw::AppContext> build_shell_context(const std::string& console_url);

}  // namespace vmr
