#pragma once
// What this computer says about itself: host name, operating-system release, machine type.
#include <filesystem>
#include <optional>
#include <string>

namespace vmr::platform {

// The system's host name (uname's node name), when it can be read as text.
std::optional<std::string> host_name();

// The release from an os-release file: PRETTY_NAME, else NAME and VERSION_ID joined by a
// space (or NAME alone); nothing when the file cannot be read or names none.
std::optional<std::string> os_release_name(const std::filesystem::path& file = "/etc/os-release");

// The machine type as the service knows it: "x64" for x86_64, "arm64" for aarch64, else the
// machine's own name ("unknown" when it cannot be read).
std::string machine_arch();
// The same mapping for a given machine name.
std::string arch_name(const std::string& machine);

}  // namespace vmr::platform
