#pragma once
// The view state of the main window's local page, its JSON form, and the operations that
// change and read it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "common/listeners.hpp"
#include "framework/types.hpp"
#include "state/view_records.hpp"

namespace vfw {
class App;
class Invoke;
}  // namespace vfw

namespace vmr {

struct Shell;


// "loading", "offline", "signed_out", ...
const char* phase_name(ShellView::Phase phase);

// The JSON form: `phase` first, then the phase's own fields in order; "signed_out" always
// carries `message` (null when there is none).
vfw::Json view_json(const ShellView& view);

// What the view area publishes; app/ manages one per application and connects it.
struct ViewListeners {
  Listeners<vfw::App&> changed;  // after the view was replaced and sent to the page
};

// Replaces the current view, sends "shell://view" to the main window, then tells the view
// listeners (the tray's sign-out item follows). Never fails towards the caller.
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

// The view area's commands: shell_view ({view, version, console_host}; shell-page guard).
std::vector<CommandEntry> view_commands();

}  // namespace vmr
