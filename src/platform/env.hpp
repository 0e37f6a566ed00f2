#pragma once
// Reading environment variables as text.
#include <functional>
#include <optional>
#include <string>

namespace vmr::platform {

// The value of the variable `name` when it is set and valid UTF-8 text; otherwise nothing
// (a variable whose value is not text counts as unset).
std::optional<std::string> env_text(const std::string& name);

// A way to look variables up; tests hand in a map instead of the process environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Looks variables up in the process environment (env_text).
EnvLookup process_env();

}  // namespace vmr::platform
