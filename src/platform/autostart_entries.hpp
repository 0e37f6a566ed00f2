#pragma once
// Log-on start entries: freedesktop autostart desktop entries, the Linux form of the Windows
// Run keys.
//
//   user root      $XDG_CONFIG_HOME/autostart (default ~/.config/autostart)
//   machine root   the autostart folder of each $XDG_CONFIG_DIRS entry, in order (default
//                  /etc/xdg/autostart); the first folder holding the entry is the one read
//
// An entry named N is the file "N.desktop". It is "switched off by the user" when its
// [Desktop Entry] group says Hidden=true or X-GNOME-Autostart-enabled=false, which is what
// desktop settings write.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/env.hpp"

namespace vmr::platform {

enum class AutostartRoot { User, Machine };

class AutostartEntries {
 public:
  virtual ~AutostartEntries() = default;

  // The entry's text; none when there is no such file (or no such folder); an error with the
  // system's text for any other failure (a folder that cannot be read, for instance).
  Result<std::optional<std::string>> read(AutostartRoot root, const std::string& name) const {
    return read_impl(root, name);
  }
  // Writes the user root's entry in one step (a whole new file or the old one).
  Status write_user(const std::string& name, const std::string& text) { return write_user_impl(name, text); }
  // Removes the user root's entry; an entry that is not there is no failure.
  Status remove_user(const std::string& name) { return remove_user_impl(name); }

 private:
  virtual Result<std::optional<std::string>> read_impl(AutostartRoot root, const std::string& name) const = 0;
  virtual Status write_user_impl(const std::string& name, const std::string& text) = 0;
  virtual Status remove_user_impl(const std::string& name) = 0;
};

class LinuxAutostartEntries final : public AutostartEntries {
 public:
  explicit LinuxAutostartEntries(EnvLookup env = process_env()) : env_(std::move(env)) {}

  // The folders of a root, in the order they are tried; fails when HOME is needed and unset.
  Result<std::vector<std::filesystem::path>> folders(AutostartRoot root) const;

 private:
  Result<std::optional<std::string>> read_impl(AutostartRoot root, const std::string& name) const override;
  Status write_user_impl(const std::string& name, const std::string& text) override;
  Status remove_user_impl(const std::string& name) override;
  EnvLookup env_;
};

// True when the entry's [Desktop Entry] group has Hidden=true or X-GNOME-Autostart-enabled=false.
// Text in any encoding is read line by line as bytes; what it cannot understand counts as
// not switched off.
bool autostart_switched_off(std::string_view entry_text);

// One argument of an Exec line: always in double quotes, with the characters the desktop
// entry rules reserve escaped, then written as a desktop-entry string value. Fails for text that
// an Exec line cannot carry (not UTF-8, control characters).
Result<std::string> desktop_exec_argument(std::string_view arg);

// The entry the program writes: Type, Name, Exec (the quoted program path, then `args`),
// Terminal=false and X-GNOME-Autostart-enabled=true; with `hidden`, also Hidden=true (the mark
// that switches a machine-wide entry off for this user).
Result<std::string> autostart_entry_text(const std::string& name, const std::filesystem::path& program,
                                         const std::vector<std::string>& args, bool hidden = false);

}  // namespace vmr::platform
