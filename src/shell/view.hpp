#pragma once
// The view state of the main window's local page.
#include <optional>
#include <string>

namespace vmr {

struct ShellView {
  enum class Phase { Loading, Offline, SignedOut, Starting, Waiting, Cancelled, Finishing, SignedIn };
  Phase phase = Phase::Loading;
  std::optional<std::string> message;  // signed_out (optional), cancelled
  std::string display_code;            // waiting
  std::string verification_uri;        // waiting
  uint64_t expires_in = 0;             // waiting
  bool operator==(const ShellView&) const = default;
};

}  // namespace vmr
