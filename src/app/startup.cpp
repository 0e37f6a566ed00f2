#include "app/startup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "auth/auth_client.hpp"
#include "autostart/log_on_start.hpp"
#include "downloads/handle_download.hpp"
#include "notify/notify.hpp"
#include "platform/autostart_entries.hpp"
#include "platform/credential_store.hpp"
#include "platform/env.hpp"
#include "platform/known_folders.hpp"
#include "core/core_link.hpp"
#include "core/core_supervisor.hpp"
#include "auth/http_agent.hpp"
#include "common/diag.hpp"
#include "framework/single_instance.hpp"
#include "framework/updater.hpp"
#include "config/app_config.hpp"
#include "console/console_script.hpp"
#include "console/monitor.hpp"
#include "exit/exit.hpp"
#include "navigation/navigation.hpp"
#include "routes/routes.hpp"
#include "settings/settings.hpp"
#include "status/status_poller.hpp"
#include "tray/tray.hpp"
#include "updates/updates.hpp"
#include "windows/window_events.hpp"
#include "windows/windows.hpp"
#include "app/commands.hpp"
#include "app/wiring.hpp"

namespace vmr {

bool scan_hidden(const std::vector<std::string>& argv) {
  for (const auto& a : argv)
    if (a == "--hidden") return true;
  return false;
}

std::string console_origin_text(const Url& console) {
  Url u = console;
  u.set_path("/");
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  u.clear_credentials();
  return u.to_string();
}

std::string api_base_for(const std::string& origin_text) { return origin_text + "api/v1"; }

std::string sign_in_base_for(const std::string& api_base) {
  std::string s = api_base;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/desktop-auth";
}

std::string console_origin_for_script(const Url& console) { return console.origin_text(); }

std::string user_agent_with_token(const std::string& current, const std::string& version) {
  if (current.find("VelmoraDesktop/") != std::string::npos) return current;
  return current + " VelmoraDesktop/" + version;
}

void set_user_agent(vfw::Window& webview, const std::string& version) {
  auto ua = webview.user_agent();
  if (!ua) return;
  (void)webview.set_user_agent(user_agent_with_token(*ua, version));
}

SetupEnv default_setup_env() {
  SetupEnv env;
  env.getenv = platform::process_env();
  env.autostart_entries = [getenv = env.getenv]() -> std::shared_ptr<platform::AutostartEntries> {
    return std::make_shared<platform::LinuxAutostartEntries>(getenv);
  };
  env.resolve_log_dir = []() -> Result<std::string> {
    auto local = platform::system_known_folders().local_app_data();
    if (!local) return fail(local.error());
    return (*local / kIdentifier / "logs").string();
  };
  return env;
}

namespace {
// The process-wide set-up environment, fixed before the loop runs.
SetupEnv& current_env() {
  static SetupEnv env = default_setup_env();
  return env;
}
}  // namespace

void on_second_instance(vfw::AppHandle app, std::vector<std::string> argv, std::string /*cwd*/) {
  if (app->facilities().has("deep-link")) app->deliver_deep_link_args(argv);
  reveal_app(app, "second-instance");
}

namespace {

// Step 3: an entry that went missing while the setting is on is written again.
void reconcile_log_on_entry(vfw::App& app, const ShellSettings& settings, const SetupEnv& env) {
  if (!settings.autostart || !app.facilities().has("autostart")) return;
  auto facility = app.facilities().impls.autostart;
  if (!facility || !env.autostart_entries) return;
  if (auto entries = env.autostart_entries()) reconcile_log_on_start(*entries, *facility, kLogOnEntryName);
}

// Step 4: the core link and AppState. Every change of the core state reaches every page and,
// once the tray exists, the tray.
std::shared_ptr<AppState> manage_app_state(const vfw::AppHandle& app, const std::string& log_dir,
                                           ShellSettings settings, const SetupEnv& env) {
  auto link = std::make_shared<CoreLink>(log_dir, env.clock ? *env.clock : real_clock());
  link->set_state_listener([weak = std::weak_ptr<vfw::App>(app)](const CoreState& s) {
    auto a = weak.lock();
    if (!a) return;
    a->emit("core://state", vfw::Json(serialize_core_state(s)));
    refresh_tray(*a);
  });
  auto state = std::make_shared<AppState>(link, std::move(settings));
  app->manage(state);
  return state;
}

// Steps 6 to 8: the sign-in client (its API base from the console's origin) and the credential
// store, then Shell.
std::shared_ptr<Shell> manage_shell(const vfw::AppHandle& app, const Url& console, const std::string& version,
                                    const AppState& state, const SetupEnv& env) {
  const std::string api_base = api_base_for(console_origin_text(console));
  HttpAgent agent = make_sign_in_agent(version);
  auto client = std::make_shared<HttpAuthClient>(sign_in_base_for(api_base), agent);
  std::shared_ptr<SessionStore> store =
      env.session_store ? env.session_store()
                        : std::make_shared<CredentialSessionStore>(
                              std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store()));
  auto shell = std::make_shared<Shell>(console, client, store, state.settings.get().main_window);
  app->manage(shell);
  return shell;
}

// Step 10.3: the main window's downloads go to a safe, free name in the Downloads folder and
// end with a notification.
std::function<bool(vfw::DownloadEvent&)> main_download_hook(std::weak_ptr<vfw::App> weak, const SetupEnv& env) {
  return [weak, getenv = env.getenv](vfw::DownloadEvent& ev) {
    auto a = weak.lock();
    auto sh = a ? shell_state(*a) : nullptr;
    if (!sh) return true;
    platform::LinuxKnownFolders folders(getenv ? getenv : platform::process_env());
    return handle_download(ev, sh->downloads, folders, [&](const std::string& text) { show_plain_notification(*a, text); });
  };
}

// Step 10: the main window on the local page, hidden, with the console fallback script and
// the main web view's hooks, each with its own reference to the application.
Status create_main_window(const vfw::AppHandle& app, Shell& shell, const std::string& version, const SetupEnv& env) {
  vfw::WindowBuild main;
  main.label = "main";
  main.page = vfw::PageTarget::local("shell.html");
  main.title = "Velmora";
  // 10.1 The saved geometry when it still fits a monitor, chosen under the tracked-geometry lock.
  MainGeometry geometry = shell.tracked_geometry.with(
      [&](const std::optional<WindowGeometry>& tracked) { return initial_main_geometry(*app, tracked); });
  main.inner_size = geometry.inner_size;
  main.position = geometry.position;
  main.maximized = geometry.maximized;
  main.min_inner_size = vfw::LogicalSize{1024, 640};
  main.visible = false;
  main.init_scripts.push_back(console_fallback_script(console_origin_for_script(shell.console_url)));
  // 10.2 The main web view's hooks.
  std::weak_ptr<vfw::App> weak = app;
  main.on_navigation = [weak](const Url& url) {
    auto a = weak.lock();
    return a ? allow_navigation(a, url) : false;
  };
  main.on_new_window = [weak](const Url& url) {
    if (auto a = weak.lock()) handle_new_window(a, url);
  };
  main.on_page_load = [weak](vfw::Window& view, const Url& url, vfw::PageLoadEvent event) {
    if (auto a = weak.lock()) on_main_page_load(a, view, url, event);
  };
  main.on_download = main_download_hook(weak, env);
  auto window = app->create_window(std::move(main));
  if (!window) return fail(window.error());
  set_user_agent(*window, version);
  return {};
}

// Step 11: the scheme registered with the desktop at every start, the new-link listener, and
// the links the program was started with.
void set_up_deep_links(const vfw::AppHandle& app) {
  if (auto links = app->facilities().impls.deep_links) (void)links->register_schemes(app->context().deep_link_schemes);
  app->on_open_url([weak = std::weak_ptr<vfw::App>(app)](std::vector<std::string> links) {
    if (auto a = weak.lock()) on_deep_link_event(a, vfw::Json(links).dump());
  });
  if (auto start_links = app->start_links(); !start_links.empty()) spawn_deep_link_thread(app, std::move(start_links));
}

// Steps 13 to 16: the core (an external one given by VMR_CORE_URL, else the supervisor
// thread), the status poller, the background update check and the console monitor. A thread
// that cannot start is a fatal stop.
void start_background_work(const vfw::AppHandle& app, const std::shared_ptr<CoreLink>& link,
                           const std::string& version, const SetupEnv& env) {
  if (!connect_external_core(*link, env.getenv)) {
    CoreSupervisorOptions options = default_core_supervisor_options();
    options.env = env.getenv;
    options.app_version = version;
    auto st = spawn_core_supervisor(link, options);
    if (!st) fatal_stop("spawn supervisor", st.error().text());
  }
  if (auto st = spawn_status_poller(app); !st) fatal_stop("spawn poller", st.error().text());
  // The update check runs on the runtime; its handle is not kept.
  spawn_update_task(app);
  MonitorOptions monitor_options;
  monitor_options.probe = env.console_probe;
  if (auto st = spawn_console_monitor(app, std::move(monitor_options)); !st) fatal_stop("spawn monitor", st.error().text());
}

}  // namespace

Status set_up_shell(vfw::AppHandle app, bool hidden, const SetupEnv& env) {
  // An installation cut short is settled before anything else: nothing of the install folder
  // (the core among it) is run or read before its old files are back.
  settle_earlier_installation(app->launch_args());
  // How the areas start their threads, then the areas' hooks and listeners, before anything
  // that could publish.
  app->manage(std::make_shared<ThreadStarter>(ThreadStarter{env.start_thread ? env.start_thread : spawn_thread}));
  if (auto st = connect_areas(app); !st) return st;

  // 1. The log directory.
  auto log_dir = env.resolve_log_dir ? env.resolve_log_dir() : fail_text("no log directory");
  if (!log_dir) return fail(log_dir.error());
  // 2. Settings from shell.json (defaults when it is missing or broken).
  ShellSettings settings = load_settings();
  // 3. Log-on start.
  reconcile_log_on_entry(*app, settings, env);
  // 4. Core link and AppState.
  auto state = manage_app_state(app, *log_dir, std::move(settings), env);
  // 5. The built-in console address.
  auto console = Url::parse(env.console_url);
  if (!console) fatal_stop("默认控制台地址", console.error().text());
  // 6 to 8. Version text, sign-in client and credential store, Shell.
  const std::string version = kVersion;
  auto shell = manage_shell(app, *console, version, *state, env);
  // 8.1 What every toast of this run carries.
  set_up_toasts(*app);
  // 9. The tray (tray.cpp).
  if (auto st = set_up_tray(app); !st) return st;
  // 10. The main window.
  if (auto st = create_main_window(app, *shell, version, env); !st) return st;
  // 11. Deep links.
  set_up_deep_links(app);
  // 12. The global shortcut; set-up goes on without it.
  if (auto st = register_shortcut(app); !st) shell_log("快捷键注册失败：" + st.error().text());
  // 13 to 16. The core, the status poller, the update check, the console monitor.
  start_background_work(app, state->core_link, version, env);
  // 17. Show the main window unless started hidden.
  if (!hidden) show_main_window(*app);
  return {};
}

Result<vfw::AppHandle> build_shell_app(const std::vector<std::string>& argv, ShellPlatform platform, SetupEnv env) {
  const bool hidden = scan_hidden(argv);
  vfw::Builder builder;
  builder.single_instance(on_second_instance)
      .global_shortcut()
      .deep_link()
      .autostart({"--hidden"})
      .notification()
      .updater()
      .process()
      .opener();
  char cwd[4096];
  builder.command_line(argv, ::getcwd(cwd, sizeof cwd) ? cwd : "");
  builder.setup([hidden, env](vfw::AppHandle app) {
    auto st = set_up_shell(app, hidden, env);
    // An updater that started this program waits for word that it started; set-up has finished.
    if (st) vfw::confirm_started();
    return st;
  });
  // Log-out, `kill` and a closing terminal end the program the way the tray's quit item does.
  builder.on_quit_signal([](vfw::AppHandle app, int signo) {
    shell_log("收到信号 " + std::to_string(signo) + "，按“退出”处理");
    quit_app(std::move(app));
  });
  builder.invoke_handler(dispatch_command);
  builder.on_window_event(on_window_event);
  vfw::AppContext context = run_context_thread(env.console_url, command_names(command_table()));
  vfw::FacilityImpls impls = platform.make_facilities();
  if (!impls.single_instance) {
    // One instance per user profile: the name carries the identifier and the home folder.
    auto home = env.getenv ? env.getenv("HOME") : std::nullopt;
    impls.single_instance = std::make_shared<vfw::SocketSingleInstance>(
        std::string(kIdentifier) + "." + std::to_string(std::hash<std::string>{}(home.value_or(""))));
  }
  return builder.build(std::move(context), platform.make_backend(), std::move(impls));
}

void start_shell(const std::vector<std::string>& argv, ShellPlatform platform) {
  set_ui_thread_id(std::this_thread::get_id());
  // The external core's token is read from here on through the kept value only: no process
  // started later (the core, the web view's helpers) inherits it. No other thread runs yet.
  platform::withdraw_env("VMR_CORE_TOKEN");
  // Likewise the channel of an updater waiting for this start's word (confirmed after set-up).
  vfw::take_start_confirmation();
  auto app = build_shell_app(argv, std::move(platform), current_env());
  if (!app) fatal_stop("启动失败", app.error().text());
  // The exit event reaches on_run_event (exit.cpp). The process then ends at once: detached
  // threads still run, so no static destructors may run under them.
  int code = (*app)->run(on_run_event);
  end_process_now(code);
}

}  // namespace vmr
