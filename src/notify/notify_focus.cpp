#include "notify/notify_focus.hpp"

namespace vmr {

// Stand-in until notification-open exists: the caller has taken the record, and here it is
// dropped, as a record that is not delivered would be. The notification module's definition
// replaces this one (remove this file then).
[[gnu::weak]] void on_notification_focus(vfw::AppHandle, std::optional<std::string>) {}

}  // namespace vmr
