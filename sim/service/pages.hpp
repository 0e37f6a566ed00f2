// HTML pages of the simulated web service: the console, its login page, the device approval
// page and its outcome pages.
#pragma once

#include <string>

#include "common/sim_util.hpp"

namespace sim::service::pages {

// A console page at route (path with query) for the signed-in user (the console session
// record: {"user","tenant","session_id"}). pair_message is shown on the desktop settings page.
std::string console(const json& who, const std::string& route, const std::string& pair_message);
std::string login(const std::string& next, const std::string& notice);
// The approval page of one sign-in request: the person types the code shown on the desktop.
std::string device(const std::string& request_id, const std::string& hostname,
                   const std::string& notice, int attempts_left);
// The approval page without a request: asks for the code shown on the desktop.
std::string device_lookup(const std::string& notice);
// An outcome page with an optional link back to the desktop.
std::string outcome(const std::string& title, const std::string& text, const std::string& link,
                    const std::string& link_text);
std::string not_found(const std::string& path);

}  // namespace sim::service::pages
