#pragma once
// The user's and the program's well-known folders.
//
// On Linux:
//   roaming app data  $XDG_CONFIG_HOME, else ~/.config          (settings)
//   local app data    $XDG_DATA_HOME, else ~/.local/share       (logs)
//   downloads         XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads
//   temp              $TMPDIR, else /tmp
//   program dir       the folder holding the running executable (/proc/self/exe)
//   resource dir      "resources" inside the program dir: files shipped with the program
//                     live there; the program dir itself is searched separately by whoever
//                     needs to look beside the executable.
// XDG variables that are empty or not absolute paths are ignored, as the XDG base directory
// rules say. Each query fails (with a text naming why) when the folder cannot be worked out,
// for example when HOME is unset.
#include <filesystem>
#include <map>
#include <string>

#include "common/result.hpp"
#include "platform/env.hpp"

namespace vmr::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;

  Result<std::filesystem::path> roaming_app_data() const { return roaming_app_data_impl(); }
  Result<std::filesystem::path> local_app_data() const { return local_app_data_impl(); }
  Result<std::filesystem::path> downloads() const { return downloads_impl(); }
  Result<std::filesystem::path> temp() const { return temp_impl(); }
  Result<std::filesystem::path> program_dir() const { return program_dir_impl(); }
  Result<std::filesystem::path> resource_dir() const { return resource_dir_impl(); }

 private:
  virtual Result<std::filesystem::path> roaming_app_data_impl() const = 0;
  virtual Result<std::filesystem::path> local_app_data_impl() const = 0;
  virtual Result<std::filesystem::path> downloads_impl() const = 0;
  virtual Result<std::filesystem::path> temp_impl() const = 0;
  virtual Result<std::filesystem::path> program_dir_impl() const = 0;
  virtual Result<std::filesystem::path> resource_dir_impl() const = 0;
};

// The folders of this system, looked up through `env` (the process environment by default).
class LinuxKnownFolders final : public KnownFolders {
 public:
  explicit LinuxKnownFolders(EnvLookup env = process_env()) : env_(std::move(env)) {}

 private:
  Result<std::filesystem::path> home() const;
  Result<std::filesystem::path> roaming_app_data_impl() const override;
  Result<std::filesystem::path> local_app_data_impl() const override;
  Result<std::filesystem::path> downloads_impl() const override;
  Result<std::filesystem::path> temp_impl() const override;
  Result<std::filesystem::path> program_dir_impl() const override;
  Result<std::filesystem::path> resource_dir_impl() const override;
  EnvLookup env_;
};

// The process-wide instance of the system's folders.
const KnownFolders& system_known_folders();

}  // namespace vmr::platform
