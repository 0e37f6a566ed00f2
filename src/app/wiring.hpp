#pragma once
// How the areas reach each other where the layers forbid a direct call: the hook records of
// the calls that go up or sideways (every slot filled here) and the listener records of what an
// area publishes. This is the one place that manages and connects them.
#include <string>

#include "framework/app.hpp"

namespace vmr {

// Manages the hook records and the listener records for `app` and connects them. Set-up calls
// it before it builds anything (and fails when it fails); a test application built from the
// set-up functions calls it too. An error names every slot left unfilled.
Status connect_areas(const vfw::AppHandle& app);

// The program's configuration record for `console_url`, its permission sets naming the merged
// command table.
Result<vfw::AppContext> build_shell_context(const std::string& console_url);

}  // namespace vmr
