#pragma once
// The count that docks and panels show on a program's launcher: the Unity launcher-entry
// signal (com.canonical.Unity.LauncherEntry.Update) on the session bus.
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace vmr::platform {

// "application://<desktop_id>".
std::string launcher_app_uri(const std::string& desktop_id);

// Emits the launcher entry's Update signal for `desktop_id` with `count`; the count is visible
// when above 0. Fails when there is no session bus or the signal cannot be sent.
Status publish_launcher_count(const std::string& desktop_id, int64_t count);

}  // namespace vmr::platform
