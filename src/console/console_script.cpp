/*
 * Keeps the embedded script as one static string and returns copies with the console origin filled
 * in.
 */
#include "console/console_script.hpp"

#include <nlohmann/json.hpp>

namespace vmr {

namespace {

// The bytes of console/console_fallback.js.
constexpr char kConsoleFallbackJs[] = {
#include "console_fallback.js.inc"
};

}  // namespace

const std::string& console_fallback_template() {
  static const std::string text(kConsoleFallbackJs, sizeof kConsoleFallbackJs);
  return text;
}

std::string console_fallback_script(const std::string& origin) {
  static const std::string placeholder = "\"__CONSOLE_ORIGIN__\"";
  std::string value;
  try {
    // The dumped value brings its own quotes, hence the quotes in the placeholder. Text that is
    // not valid UTF-8 throws and becomes an empty string literal.
    value = nlohmann::json(origin).dump(-1, ' ', true);
  } catch (...) {
    value = "\"\"";
  }
  std::string s = console_fallback_template();
  for (size_t pos = s.find(placeholder); pos != std::string::npos; pos = s.find(placeholder, pos + value.size()))
    s.replace(pos, placeholder.size(), value);
  return s;
}

}  // namespace vmr
