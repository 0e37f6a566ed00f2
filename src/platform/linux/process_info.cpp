#include "platform/process_info.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vmr::platform {

std::optional<std::vector<unsigned long long>> self_stat_numbers(int first, int count) {
  if (first < 3 || count < 1) return std::nullopt;
  std::ifstream in("/proc/self/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields after it follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i < first; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  std::vector<unsigned long long> out(static_cast<size_t>(count));
  for (auto& v : out) {
    if (!(rest >> v)) return std::nullopt;
  }
  return out;
}

namespace {

// Boot time in seconds since the epoch ("btime" in /proc/stat).
std::optional<long long> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      long long v = 0;
      if (in >> v) return v;
      return std::nullopt;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// Clock ticks from boot to the start of this process (field 22 of /proc/self/stat).
std::optional<unsigned long long> start_ticks() {
  auto fields = self_stat_numbers(22, 1);
  if (!fields) return std::nullopt;
  return fields->front();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> process_start_time() {
  const auto boot = boot_time();
  const auto ticks = start_ticks();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || !ticks || hz <= 0) return std::nullopt;
  const auto since_boot = std::chrono::seconds(static_cast<long long>(*ticks / static_cast<unsigned long long>(hz)));
  return std::chrono::system_clock::time_point(std::chrono::seconds(*boot) + since_boot);
}

}  // namespace vmr::platform
