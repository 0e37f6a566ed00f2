#pragma once
// Reading environment variables as text.
#include <functional>
#include <optional>
#include <string>

namespace vmr::platform {

// The value of the variable `name` when it is set and valid UTF-8 text; otherwise nothing
// (a variable whose value is not text counts as unset). A withdrawn variable gives the value
// it had when it was withdrawn.
std::optional<std::string> env_text(const std::string& name);

// A way to look variables up; tests hand in a map instead of the process environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Looks variables up in the process environment (env_text).
EnvLookup process_env();

// Takes the variable out of the process environment, so that no process started from now on
// inherits it (the core, the web view's helper processes), and wipes its text from the
// environment block the program started with. env_text still gives the value it had. Call it
// before any other thread runs: the environment is not safe to change under readers.
void withdraw_env(const std::string& name);

}  // namespace vmr::platform
