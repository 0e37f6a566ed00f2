#pragma once
// Console hosting in the main window.
#include "framework/app.hpp"

namespace vmr {

// Reloads the console in the main window. Until the console is hosted there, this reloads the
// main window's page.
void reload_console(vfw::AppHandle app);

}  // namespace vmr
