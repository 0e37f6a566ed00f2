#pragma once
// UTF-8 checks and Unicode white-space trimming for text that arrives from outside the
// program (child process output, HTTP bodies, environment variables).
#include <string_view>

namespace vmr::platform {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Removes characters with the Unicode White_Space property from both ends. `s` must be valid
// UTF-8; the result is a view into it.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace vmr::platform
