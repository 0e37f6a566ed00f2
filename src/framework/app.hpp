#pragma once
// The application: builder, managed state, windows, events, page calls and the event loop.
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/backend.hpp"
#include "framework/facilities.hpp"
#include "framework/ipc.hpp"
#include "framework/runtime.hpp"
#include "framework/types.hpp"
#include "framework/ui_thread.hpp"
#include "framework/window.hpp"

namespace vfw {

// Scheme of the local asset origin: pages are served at "<scheme>://localhost/<path>".
inline constexpr const char* kLocalScheme = "vmr-app";
inline constexpr const char* kLocalOrigin = "vmr-app://localhost";
inline constexpr const char* kLocalHost = "localhost";
// Host name of the local asset origin's http/https form, for backends whose web view serves
// the embedded pages over http(s) instead of the asset scheme.
inline constexpr const char* kAssetHttpHost = "vmr-app.localhost";
// Scheme of page calls: POST "ipc://localhost/<command>".
inline constexpr const char* kIpcScheme = "ipc";
// Name of the bridge object every page gets.
inline constexpr const char* kBridgeObject = "__VELMORA_IPC__";

struct PackageInfo {
  std::string product_name;   // display and package name
  std::string version;        // "0.3.6"
  std::string description;
  std::string authors;
  std::string crate_name;     // "velmora-helper"
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 text of a minisign public key file
  std::string install_mode = "passive";
};

// The configuration record handed to the framework when the application is built.
struct AppContext {
  std::string identifier;  // "com.velmora.helper"
  PackageInfo package;
  std::string csp;          // policy of the local pages, before the script hashes are added
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
  std::optional<RgbaImage> default_window_icon;
  AclTable acl;
  const AssetTable* assets = nullptr;
};

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

// Whether a script's body carries a digest the build recorded for the asset table, worked out
// once per asset key and remembered for the run.
class AssetIntegrity {
 public:
  bool admits(const AssetTable& table, std::string_view key, std::string_view body);

 private:
  std::mutex mu_;
  std::map<std::string, bool> checked_;
};

// The decompressed bodies of the asset table, each decompressed on its first request and
// kept for the run (the table is constant, and so are its bodies).
class AssetBodies {
 public:
  // The body of `asset`; nothing when it does not decompress.
  std::shared_ptr<const std::string> body(const PackedAsset& asset);

 private:
  std::mutex mu_;
  std::map<const PackedAsset*, std::shared_ptr<const std::string>> bodies_;
};

class App;
using AppHandle = std::shared_ptr<App>;
using SetupHandler = std::function<Status(AppHandle)>;
using CommandHandler = std::function<bool(const Invoke&)>;  // false: not handled
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(AppHandle, const RunEvent&)>;

class Builder {
 public:
  // Facility registrations, recorded in order.
  Builder& single_instance(SingleInstanceCallback cb);
  Builder& global_shortcut();
  Builder& deep_link();
  Builder& autostart(std::vector<std::string> launch_args);
  Builder& notification();
  Builder& updater();
  Builder& process();
  Builder& opener();

  // The process's argument list (program path first) and working directory, for the
  // single-instance hand-over and the deep links the program was started with.
  Builder& command_line(std::vector<std::string> argv, std::string cwd);

  // What a request to end the program from outside (SIGTERM, SIGINT, SIGHUP: log-out, `kill`,
  // a terminal closing) does. It runs on the UI thread, through the loop. Without one, those
  // signals keep their default action.
  Builder& on_quit_signal(std::function<void(AppHandle, int signo)> h);

  Builder& setup(SetupHandler h);
  Builder& invoke_handler(CommandHandler h);
  Builder& on_window_event(WindowEventHandler h);

  // Builds the application on the given backend. Facility implementations come from `impls`.
  // In a second instance (single-instance facility registered and another instance running)
  // the command line is handed over and the process ends with exit code 0.
  Result<AppHandle> build(AppContext context, std::unique_ptr<Backend> backend, FacilityImpls impls);

 private:
  friend class App;
  std::vector<std::string> facilities_;
  SingleInstanceCallback single_instance_cb_;
  std::vector<std::string> autostart_args_;
  std::vector<std::string> argv_;
  std::string cwd_;
  SetupHandler setup_;
  std::function<void(AppHandle, int)> quit_signal_;
  CommandHandler invoke_;
  WindowEventHandler window_event_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  App(AppContext context, std::unique_ptr<Backend> backend, FacilityImpls impls, Builder builder);
  ~App();

  // ---- managed state: one value per type ----
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(state_mu_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> find_managed_state() const {
    std::lock_guard lk(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // ---- windows ----
  Result<Window> create_window(WindowBuild build);  // on the UI thread (waits from elsewhere)
  Window get_window(const std::string& label);
  std::vector<Window> windows();
  Result<std::vector<Monitor>> monitors();

  // ---- events to pages ----
  // Delivered to every page (emit) or the pages of one window (emit_to) that listen for it.
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // True while a page of window `label` listens for `event`.
  bool listening(const std::string& label, const std::string& event);

  // ---- threads: everything goes through the loop's gate (ui_thread.hpp) ----
  // Queues fn for the UI thread (inline when already there); dropped once the loop has ended
  // (ui_gate().post answers whether it was handed over).
  void run_on_ui(std::function<void()> fn);
  // Runs fn on the UI thread and waits for it (inline when already there, and before the loop
  // runs). Fails when the loop has ended before fn ran.
  Status run_on_ui_sync(const std::function<void()>& fn, AskKind kind = AskKind::Direct,
                        const char* what = "a UI read");
  bool on_ui_thread() const;
  UiGate& ui_gate() { return *gate_; }
  Runtime& runtime() { return runtime_; }

  // ---- loop ----
  int run(RunEventHandler handler);  // returns the exit code once the loop has ended
  void request_exit(int code);
  // Clean-up the framework does before an exit it performs itself (tray removed, windows hidden,
  // the single instance given up).
  void cleanup_before_exit();

  const AppContext& context() const { return context_; }
  const std::vector<std::string>& launch_args() const { return builder_.argv_; }
  const std::vector<std::string>& autostart_args() const { return builder_.autostart_args_; }
  // Deep links: hands a second start's argument list to the deep-link facility. It takes the
  // list only when it holds exactly one argument after the program path and that argument is
  // a URL of a registered scheme; the link becomes the current one and the open-URL listeners
  // are called. Answers whether the list was taken.
  bool deliver_deep_link_args(const std::vector<std::string>& argv);
  void on_open_url(std::function<void(std::vector<std::string>)> listener);
  // The links the program was started with: its one argument after the program path when that
  // is a URL of a registered scheme (the desktop entry passes a link that way).
  std::vector<std::string> start_links() const;
  const std::string& identifier() const { return context_.identifier; }
  Facilities& facilities() { return facilities_; }
  Backend& backend() { return *backend_; }

  // ---- entry points used by backends (UI thread) ----
  // A page call: checked on the UI thread (command, window, page, origin) before its body is
  // read; the body is read and parsed off the UI thread (a call without a body, behind no call
  // still being read, runs at once); the command then runs on the UI thread. `reply` is called
  // exactly once, from any thread.
  void handle_ipc(IpcRequest req, IpcReply reply);
  Result<AssetResponse> serve_asset(std::string_view path) const;
  void dispatch_window_event(const std::string& label, WindowEvent& ev);
  // A web view started loading a new document: its event subscriptions end.
  void page_changed(const std::string& label);

  // The bridge script given to every page.
  static std::string bridge_script();
  // True when a page address is on the local asset origin.
  static bool is_local_url(std::string_view url);

 private:
  void handle_facility_command(const Invoke& inv, const AclDecision& decision);
  // Runs an admitted call's command (UI thread).
  void dispatch_call(const Invoke& inv, const AclDecision& decision);

  AppContext context_;
  mutable AssetIntegrity script_integrity_;
  mutable AssetBodies asset_bodies_;
  std::unique_ptr<Backend> backend_;
  Builder builder_;
  Facilities facilities_;
  Runtime runtime_;

  mutable std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<WindowImpl>> windows_;

  std::mutex listeners_mu_;
  std::map<std::string, std::map<std::string, int>> listeners_;  // label -> event -> count

  std::shared_ptr<UiGate> gate_;
  RunEventHandler run_handler_;
  // Reads and parses the bodies of admitted page calls, one at a time (see handle_ipc).
  ThreadPool ipc_reader_{"ipc-body", 0, 1};
  // Calls handed to the reader that have not reached the dispatcher (or been refused) yet.
  std::atomic<int> calls_in_reader_{0};
};

// The Content-Security-Policy header of a local page: the policy with `script-src` holding
// 'self' and the given hashes.
std::string build_csp(const std::string& policy, const std::vector<std::string>& hashes);

}  // namespace vfw
