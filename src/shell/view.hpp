#pragma once
// The view state of the main window's local page, its JSON form, and the operations that
// change and read it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/types.hpp"

namespace vfw {
class App;
class Invoke;
}  // namespace vfw

namespace vmr {

struct Shell;

struct ShellView {
  enum class Phase { Loading, Offline, SignedOut, Starting, Waiting, Cancelled, Finishing, SignedIn };
  Phase phase = Phase::Loading;
  std::optional<std::string> message;  // signed_out (optional), cancelled
  std::string display_code;            // waiting
  std::string verification_uri;        // waiting
  uint64_t expires_in = 0;             // waiting
  bool operator==(const ShellView&) const = default;

  static ShellView loading() { return {}; }
  static ShellView offline() { return {Phase::Offline, std::nullopt, {}, {}, 0}; }
  static ShellView signed_out(std::optional<std::string> message = std::nullopt) {
    return {Phase::SignedOut, std::move(message), {}, {}, 0};
  }
  static ShellView starting() { return {Phase::Starting, std::nullopt, {}, {}, 0}; }
  static ShellView waiting(std::string display_code, std::string verification_uri, uint64_t expires_in) {
    return {Phase::Waiting, std::nullopt, std::move(display_code), std::move(verification_uri), expires_in};
  }
  static ShellView cancelled(std::string message) { return {Phase::Cancelled, std::move(message), {}, {}, 0}; }
  static ShellView finishing() { return {Phase::Finishing, std::nullopt, {}, {}, 0}; }
  static ShellView signed_in() { return {Phase::SignedIn, std::nullopt, {}, {}, 0}; }
};

// "loading", "offline", "signed_out", ...
const char* phase_name(ShellView::Phase phase);

// The JSON form: `phase` first, then the phase's own fields in order; "signed_out" always
// carries `message` (null when there is none).
vfw::Json view_json(const ShellView& view);

// Replaces the current view, sends "shell://view" to the main window, then brings the tray's
// sign-out item in line. Never fails towards the caller.
void emit_view(vfw::App& app, ShellView view);

// A copy of the current view.
ShellView current_view(Shell& shell);

// The sign-in flow's way of setting views: holds the application until dropped.
class ViewSetter {
 public:
  explicit ViewSetter(std::shared_ptr<vfw::App> app) : app_(std::move(app)) {}
  void operator()(ShellView view) const { emit_view(*app_, std::move(view)); }

 private:
  std::shared_ptr<vfw::App> app_;
};

// The local page of the main window.
inline constexpr const char* kShellPageUrl = "vmr-app://localhost/shell.html";

// Brings the main window back from the console to the local page; nothing when the console
// is not shown or the main window is missing.
void load_local_page(vfw::App& app);

// The command shell_view: {view, version, console_host}, or the text "forbidden".
void cmd_shell_view(const vfw::Invoke& inv);

}  // namespace vmr
