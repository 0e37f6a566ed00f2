#pragma once
// Keeps the tray's sign-out item in line with the stored session.
#include "framework/app.hpp"

namespace vmr {

// Enables the tray's sign-out item exactly when a stored session can be loaded; does nothing
// until the tray exists.
void sync_sign_out_item(vfw::App& app);

}  // namespace vmr
