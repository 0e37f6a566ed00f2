/*
 * Answers and changes the log-on start setting straight from the entry store, caching nothing, and
 * writes to the user root alone, so a machine-wide entry is overridden by a user entry of the same
 * name and not edited.
 */
#include "framework/xdg_autostart.hpp"

namespace vfw {

using vmr::platform::AutostartRoot;
using vmr::platform::autostart_switched_off;

XdgAutostart::XdgAutostart(std::shared_ptr<vmr::platform::AutostartEntries> entries, std::string name,
                           std::filesystem::path program, std::vector<std::string> launch_args)
    : entries_(std::move(entries)), name_(std::move(name)), program_(std::move(program)), args_(std::move(launch_args)) {}

Result<bool> XdgAutostart::is_enabled() {
  for (auto root : {AutostartRoot::User, AutostartRoot::Machine}) {
    auto entry = entries_->read(root, name_);
    if (!entry) return vmr::fail(entry.error());
    // The user's entry, switched off or not, stands over a machine-wide one of the same name.
    if (*entry) return !autostart_switched_off(**entry);
  }
  return false;
}

Status XdgAutostart::enable() {
  auto text = vmr::platform::autostart_entry_text(name_, program_, args_);
  if (!text) return vmr::fail(text.error());
  return entries_->write_user(name_, *text);
}

Status XdgAutostart::disable() {
  if (auto removed = entries_->remove_user(name_); !removed) return removed;
  auto machine = entries_->read(AutostartRoot::Machine, name_);
  if (!machine) return vmr::fail(machine.error());
  // With no machine-wide entry, or one already switched off, the removal above is enough for
  // is_enabled to answer false.
  if (!*machine || autostart_switched_off(**machine)) return {};
  // The override keeps the same name, so the user-first lookup in is_enabled stops at it and
  // answers false.
  auto text = vmr::platform::autostart_entry_text(name_, program_, args_, /*hidden=*/true);
  if (!text) return vmr::fail(text.error());
  return entries_->write_user(name_, *text);
}

}  // namespace vfw
