#pragma once
// The console fallback script: run at the start of every document of the main window; on
// console pages it reloads once when a code chunk fails to load or the page stays blank.
#include <string>

namespace vmr {

// The script text (console/console_fallback.js, embedded at build time) with its
// "__CONSOLE_ORIGIN__" placeholder (quotes included).
const std::string& console_fallback_template();
// The script with the placeholder replaced by `origin` written as a JSON string.
std::string console_fallback_script(const std::string& origin);

}  // namespace vmr
