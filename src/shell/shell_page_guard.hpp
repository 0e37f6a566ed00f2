#pragma once
// The guard of the commands that only the main window's local page may call.
#include <string>

#include "common/result.hpp"
#include "framework/window.hpp"

namespace vfw {
class App;
}

namespace vmr {

// Passes when the calling web view is the window "main", its current address can be read,
// and that address is on the application's local asset origin. Otherwise the error text
// "forbidden". Reads the web view's address, not the origin recorded for the call.
Result<void, std::string> check_shell_page_caller(vfw::App& app, const vfw::Window& caller);

}  // namespace vmr
