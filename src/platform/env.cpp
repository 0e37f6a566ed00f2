#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/process_info.hpp"
#include "platform/utf8.hpp"

namespace vmr::platform {

namespace {

std::mutex g_withdrawn_mu;
std::map<std::string, std::optional<std::string>>& withdrawn() {
  static std::map<std::string, std::optional<std::string>> values;
  return values;
}

// Where the environment block the kernel gave this process lies (fields 50 and 51 of
// /proc/self/stat), or nothing when the system does not say.
std::optional<std::pair<uintptr_t, uintptr_t>> initial_environment_block() {
  auto fields = self_stat_numbers(50, 2);
  if (!fields || (*fields)[0] >= (*fields)[1]) return std::nullopt;
  return std::make_pair(static_cast<uintptr_t>((*fields)[0]), static_cast<uintptr_t>((*fields)[1]));
}

}  // namespace

std::optional<std::string> env_text(const std::string& name) {
  {
    std::lock_guard lk(g_withdrawn_mu);
    auto it = withdrawn().find(name);
    if (it != withdrawn().end()) return it->second;
  }
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

EnvLookup process_env() {
  return [](const std::string& name) { return env_text(name); };
}

void withdraw_env(const std::string& name) {
  const std::optional<std::string> value = env_text(name);
  char* text = std::getenv(name.c_str());
  {
    std::lock_guard lk(g_withdrawn_mu);
    withdrawn()[name] = value;
  }
  if (text == nullptr) return;
  ::unsetenv(name.c_str());
  // The variables the program started with also show in /proc/<pid>/environ, which reads the
  // original block: wipe the whole entry there. Strings that setenv made live elsewhere and are left
  // alone (the C library may still use them).
  char* entry = text - name.size() - 1;  // "NAME=value"
  const size_t len = name.size() + 1 + std::strlen(text);
  const auto block = initial_environment_block();
  const auto at = reinterpret_cast<uintptr_t>(entry);
  if (block && at >= block->first && at + len <= block->second) std::memset(entry, 0, len);
}

}  // namespace vmr::platform
