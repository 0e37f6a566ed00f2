#pragma once
// The log-on start facility over freedesktop autostart entries (platform/autostart_entries).
//
//   enable      writes the user's entry: the quoted program path and the launch arguments
//   disable     removes the user's entry; when a machine-wide entry would still start the
//               program, writes a user entry marked Hidden=true over it
//   is_enabled  an entry is present (user root first, then machine root) and not switched off
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/facilities.hpp"
#include "platform/autostart_entries.hpp"

namespace vfw {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::shared_ptr<vmr::platform::AutostartEntries> entries, std::string name,
               std::filesystem::path program, std::vector<std::string> launch_args);

  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

 private:
  std::shared_ptr<vmr::platform::AutostartEntries> entries_;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace vfw
