#pragma once
// Diagnostics: single lines on standard error with a bracketed area prefix.
#include <string_view>

namespace vmr {

// Writes "<prefix><text>\n" to standard error in one write, so lines from several threads
// never interleave. Prefix is "[shell] ", "[auth] " or "[core] ".
void diag_line(std::string_view prefix, std::string_view text);

inline void shell_log(std::string_view text) { diag_line("[shell] ", text); }
inline void auth_log(std::string_view text) { diag_line("[auth] ", text); }
inline void core_log(std::string_view text) { diag_line("[core] ", text); }

// A fatal stop at start-up: "<message>: <error text>" on standard error, exit code 101.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view error_text);

}  // namespace vmr
