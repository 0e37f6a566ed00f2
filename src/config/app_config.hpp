#pragma once
// The application's configuration: identity, security policy of the local pages, facility
// settings and the permission sets. Fixed at build time.
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace vmr {

inline constexpr const char* kProductName = "Velmora";
inline constexpr const char* kVersion = VMR_VERSION;
inline constexpr const char* kIdentifier = "com.velmora.helper";
inline constexpr const char* kCrateName = "velmora-helper";
inline constexpr const char* kBuiltInConsoleUrl = VMR_CONSOLE_URL;
inline constexpr const char* kServiceDomain = VMR_SERVICE_DOMAIN;
inline constexpr const char* kDeepLinkScheme = "velmora";
// The framework's local IPC origin in its http form, named in the content security policy.
inline constexpr const char* kIpcHttpOrigin = "http://ipc.localhost";

// "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost"
std::string content_security_policy();

// Builds the configuration record (with the permission sets for `console_url` and the
// dispatcher's `command_names`).
Result<vfw::AppContext> build_app_context(const std::string& console_url, const std::vector<std::string>& command_names);

// Runs build_app_context on a thread of its own with an 8 MiB stack and waits for it. A
// failure is written to standard error and ends the process with exit code 101.
vfw::AppContext run_context_thread(const std::string& console_url, const std::vector<std::string>& command_names);

}  // namespace vmr
