#pragma once
// The framework's facilities: single instance, global shortcut, deep links, log-on start,
// desktop notifications, updates, process control and the external opener. Each is a small
// interface; the backend (or the platform layer) supplies the implementation.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/types.hpp"

namespace vfw {

class App;

using SingleInstanceCallback =
    std::function<void(std::shared_ptr<App>, std::vector<std::string> argv, std::string cwd)>;

// Single running instance. `acquire` is called once while the application is built: it
// answers true in the first instance (which then receives later starts through `on_second`),
// and in a second instance hands argv and cwd to the first one and answers false.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  virtual Result<bool> acquire(const std::vector<std::string>& argv, const std::string& cwd,
                               std::function<void(std::vector<std::string>, std::string)> on_second) = 0;
  // Gives the instance up (before an exit the framework does itself, such as an update's): the
  // next start becomes the first instance.
  virtual void release() {}
};

// One notification: plain texts, and what a click does.
struct Notification {
  std::string title;
  std::string body;
  std::function<void()> on_click;  // optional: called on the UI thread when the user clicks it
};

// What every notification of the program carries, set once at start-up.
struct NotificationSender {
  std::string desktop_entry;                  // the program's desktop entry id (without ".desktop"); empty: none
  std::string default_action_label = "打开";  // the label of a clickable notification's default action
};

// The one road of notifications to the desktop: each goes out under the sender set at start-up,
// its body as plain text (escaped where the notification server reads markup), and, when it
// can be clicked, with a default action under the sender's label.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status show(const Notification& n) = 0;
  virtual void set_sender(NotificationSender sender) = 0;
};

// A confirmation that the user answers: a main instruction with a content text, a confirming
// and a cancelling button (the cancelling one is the default), and optionally one check box.
// Escape and closing the dialog count as cancelling.
struct ConfirmDialog {
  std::string owner_label;  // the window the dialog is modal to; empty or absent: none
  std::string title;
  std::string instruction;
  std::string content;
  std::string confirm_label;
  std::string cancel_label;
  std::string check_label;  // empty: no check box; otherwise shown unticked
};

struct ConfirmAnswer {
  bool confirmed = false;
  bool checked = false;  // the check box was ticked (meaningful only when confirmed)
  bool operator==(const ConfirmAnswer&) const = default;
};

// The plain fallback: a caption, a text and the buttons OK and Cancel with a question icon.
struct OkCancelBox {
  std::string owner_label;
  std::string caption;
  std::string text;
};

// Native dialogs. Both calls block the calling thread until the user answers; they must not
// be made on the UI thread (which has to keep turning for the dialog to be answered), and fail
// there, and when the dialog cannot be shown.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<ConfirmAnswer> confirm(App& app, const ConfirmDialog& dialog) = 0;
  // True for OK, false for Cancel, Escape or closing.
  virtual Result<bool> ok_cancel(App& app, const OkCancelBox& box) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL with the system's default handler.
  virtual Status open_url(const std::string& url) = 0;
  // Shows a file selected in its folder (or at least opens the folder).
  virtual Status reveal(const std::filesystem::path& path) = 0;
};

class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;
  // accelerator: "CommandOrControl+Alt+N"; the handler runs on the UI thread when pressed.
  virtual Status register_shortcut(const std::string& accelerator, std::function<void()> handler) = 0;
};

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // Registers the schemes with the system (desktop entry + MIME handler).
  virtual Status register_schemes(const std::vector<std::string>& schemes) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  [[noreturn]] virtual void exit(int code) = 0;
  [[noreturn]] virtual void restart() = 0;
};

// Implementations handed to the builder. A missing one means the facility does nothing.
struct FacilityImpls {
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<GlobalShortcut> global_shortcut;
  std::shared_ptr<DeepLinks> deep_links;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<ProcessControl> process;
  std::shared_ptr<Dialogs> dialogs;
};

// The registered facilities of a built application.
struct Facilities {
  FacilityImpls impls;
  std::vector<std::string> order;  // registration order, by facility name

  // Deep links: the links the program was started with and its open-URL listeners.
  std::mutex deep_link_mu;
  std::vector<std::string> current_links;
  std::vector<std::function<void(std::vector<std::string>)>> open_url_listeners;

  bool has(const std::string& name) const {
    for (auto& n : order)
      if (n == name) return true;
    return false;
  }
};

}  // namespace vfw
