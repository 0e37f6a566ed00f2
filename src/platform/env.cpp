#include "platform/env.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace vmr::platform {

std::optional<std::string> env_text(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

EnvLookup process_env() {
  return [](const std::string& name) { return env_text(name); };
}

}  // namespace vmr::platform
