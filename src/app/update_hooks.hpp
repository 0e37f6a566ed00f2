#pragma once
// Connects the updates area to the exit work and the desktop notifications.
#include <memory>

#include "updates/updates.hpp"

namespace vmr {

// before_exit: the exit work before an update replaces the program (before_update_exit);
// notify: a notification titled with the product name, recorded as the last plain one.
std::shared_ptr<UpdateHooks> make_update_hooks();

}  // namespace vmr
