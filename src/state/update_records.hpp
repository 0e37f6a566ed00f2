#pragma once
// Record types of the updates area that live in AppState (types only, no logic).
#include "framework/updater.hpp"

namespace vmr {

// A found update: what the manifest said about the newer release. AppState's `pending_update`
// holds at most one.
struct PendingUpdate {
  vfw::ReleaseEntry release;
};

}  // namespace vmr
