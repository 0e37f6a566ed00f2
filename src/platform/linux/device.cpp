/*
 * Describes the machine by host name, system name and processor architecture. The first and last
 * come from uname, the system name from a key=value file given by the caller. Missing or unusable
 * text gives an empty optional, or "unknown" for the architecture.
 */
#include "platform/device.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <map>

#include "platform/utf8.hpp"

namespace vmr::platform {

std::optional<std::string> host_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  std::string name = u.nodename;
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

namespace {
// One os-release value: unquoted, with the shell escapes the format allows undone.
std::string unquote(std::string v) {
  // The size check keeps a lone quote character from counting as both opening and closing quote.
  // Backslashes are undone within double quotes only: "a\"b" gives a"b, but 'a\b' stays a\b.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '"') {
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
      v = out;
    }
  }
  return v;
}
}  // namespace

std::optional<std::string> os_release_name(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // A repeated key keeps its last value.
    values[line.substr(0, eq)] = unquote(line.substr(eq + 1));
  }
  // Empty or non-UTF-8 values count as absent, so the choice below moves on to the next key.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty() || !is_valid_utf8(it->second)) return std::nullopt;
    return it->second;
  };
  if (auto pretty = text("PRETTY_NAME")) return pretty;
  if (auto name = text("NAME")) {
    if (auto version = text("VERSION_ID")) return *name + " " + *version;
    return name;
  }
  return std::nullopt;
}

std::string arch_name(const std::string& machine) {
  if (machine == "x86_64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return machine.empty() ? "unknown" : machine;
}

std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return arch_name(u.machine);
}

}  // namespace vmr::platform
