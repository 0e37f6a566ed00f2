#pragma once
// The caller guards that the dispatcher enforces before a command's body runs.
#include <string>

#include "common/result.hpp"
#include "common/url.hpp"
#include "framework/window.hpp"

namespace vfw {
class App;
}

namespace vmr {

// On the application's local asset origin, in either of its forms: the framework's asset
// scheme on its local host, or http/https on the framework's asset host name (any port).
bool is_internal_url(const Url& url);

// Passes when the calling web view is the window "main", its current address can be read,
// and that address is on the application's local asset origin. Otherwise the error text
// "forbidden". Reads the web view's address, not the origin recorded for the call.
Result<void, std::string> check_shell_page_caller(vfw::App& app, const vfw::Window& caller);

// True when the calling web view is the window "main", its current address can be read, and
// that address has the origin of Shell's console address. Reads the web view's address, not
// the origin recorded for the call.
bool check_console_caller(vfw::App& app, const vfw::Window& caller);

}  // namespace vmr
