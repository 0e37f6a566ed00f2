#include "shell/tray_sync.hpp"

namespace vmr {

// Stand-in until the tray exists: there is no item to bring in line. The tray's own
// definition replaces this one (remove this file then).
[[gnu::weak]] void sync_sign_out_item(vfw::App&) {}

}  // namespace vmr
