#pragma once
// Device sign-in: asks the service for a sign-in request that carries the core's pairing
// code, opens the approval page in the browser, then waits for the approval by polling or
// for a deep-link callback, and stores the session it gets.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_client.hpp"
#include "auth/tokens.hpp"
#include "common/clock.hpp"
#include "common/url.hpp"
#include "state/signin_records.hpp"

namespace vfw {
class App;
}

namespace vmr {

struct CoreLink;

// Why a sign-in ended without success.
struct LoginError {
  enum class Kind { cancelled, denied, too_many_attempts, expired, network, rate_limited, message };
  Kind kind = Kind::cancelled;
  std::string text;  // message only
  bool operator==(const LoginError&) const = default;
};

// The text shown for `e`; none for cancelled.
std::optional<std::string> login_error_message(const LoginError& e);
LoginError classify_login_http_error(const AuthError& e);

// The main window's view as a sign-in sets it.
struct LoginView {
  enum class Kind { starting, waiting, finishing, signed_out, cancelled };
  Kind kind = Kind::starting;
  std::optional<std::string> message;  // signed_out (optional), cancelled
  std::string display_code;            // waiting
  std::string verification_uri;        // waiting
  uint64_t expires_in = 0;             // waiting
  bool operator==(const LoginView&) const = default;
};

// The view that follows a sign-in that ended with `e`; none when the view stays (cancelled
// while the view has already moved past starting/waiting).
std::optional<LoginView> view_after_error(const LoginError& e, bool view_is_starting_or_waiting);

// The computer's description sent with a sign-in request.
struct DeviceInfo {
  std::string hostname, os, os_version, app_version, arch;
};

// This computer: the host name and /etc/os-release, each trimmed and cut to 64 characters
// ("Linux" when unreadable), os "linux", the machine's arch.
DeviceInfo device_info(const std::string& app_version);
// The same from given raw values (nothing = could not be read).
DeviceInfo device_info_from(const std::optional<std::string>& host, const std::optional<std::string>& os_release,
                            const std::string& app_version, const std::string& arch);

// The /start body: members in byte order of their names.
AuthJson pairing_request_body(const std::string& state, const std::string& challenge, const DeviceInfo& device,
                              const std::optional<std::string>& pairing_code);

// state (24 random bytes), code_verifier (32) and code_challenge (SHA-256 of the verifier),
// each URL-safe Base64 without padding.
struct LoginSecrets {
  std::string state, code_verifier, code_challenge;
};
using RandomSource = std::function<Result<std::vector<uint8_t>>(size_t)>;
// Nothing when the random source fails.
std::optional<LoginSecrets> make_login_secrets(const RandomSource& random);

// The core's pairing code: waits for the core's address (20 checks 500 ms apart), asks
// /v1/status (4 s), and for a state of "pairing", "revoked" or "unpaired" POSTs
// /v1/pair/start {"renew": renew} (15 s). None on any other state or failure.
std::optional<std::string> core_pair_start(const CoreLink& link, Clock& clock, bool renew);

// What a sign-in needs from the rest of the program. sign_in_context (signin_context.hpp)
// builds it over the application, the sign-in's tests over fakes; every member must be set.
// Through `app` the sign-in reaches the rest of the program: its ThreadStarter starts the
// sign-in thread, its SignInHooks settle the main window once signed in, and the sign-in sets
// and reads the view of its Shell, asks the core of its AppState for the pairing code, opens
// pages in the browser (judged by navigation's `is_trusted_link`), shows the main window and
// clears the Shell's last silent re-authentication.
struct SignInContext {
  std::shared_ptr<AuthClient> client;
  std::shared_ptr<SessionStore> store;
  TokenCache* token_cache = nullptr;
  LoginCell* cell = nullptr;
  std::shared_ptr<void> owner;  // keeps the above alive while a sign-in thread runs
  Url console_url;
  std::string app_version;
  Clock* clock = &real_clock();
  RandomSource random;
  std::function<DeviceInfo()> device;
  std::weak_ptr<vfw::App> app;  // the application the sign-in runs for
};

// Remembers `address` in the session and opens it in the browser when it is trusted or on
// the console's origin.
void open_verification_page(const SignInContext& ctx, LoginSession& session, const std::string& address);

// Starts a sign-in on the thread "sign-in", or re-opens the approval page of the one that
// runs. A failing random source stops the program with "系统随机数不可用". When the thread
// cannot start: the line "[shell] 起线程失败（sign-in）：<error>", and the cell is left empty.
void start_login(std::shared_ptr<const SignInContext> ctx);

// The sign-in thread's work. Returns how it ended (tokens or the error), for tests.
Result<Tokens, LoginError> run_login(std::shared_ptr<const SignInContext> ctx, LoginSecrets secrets,
                                     std::shared_ptr<LoginSession> session);

// Hands a deep-link callback to the sign-in in progress; reports and drops it when there is
// none.
void deliver_auth_callback(const SignInContext& ctx, AuthCallback cb);

// Takes the sign-in in progress out of the cell and sets its cancel flag; then sets the view
// signed_out without a message.
void cancel_login(const SignInContext& ctx);

}  // namespace vmr
