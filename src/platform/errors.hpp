#pragma once
// Turning system error numbers into the texts our diagnostics and error values carry.
#include <string>

namespace vmr::platform {

// "<strerror text> (os error <n>)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace vmr::platform
