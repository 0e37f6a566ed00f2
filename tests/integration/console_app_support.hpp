#pragma once
// The companion's command table on the headless backend, wired like set-up wires it, around a
// core link (usually the core simulator's) and, optionally, a sign-in client and session
// store. Its main window shows a console page on the given console address, so that console
// commands pass the console guard.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/commands.hpp"
#include "app/wiring.hpp"
#include "auth/auth_client.hpp"
#include "auth/session_store.hpp"
#include "config/app_config.hpp"
#include "framework/headless/headless.hpp"
#include "state/state.hpp"
#include "view/view.hpp"
#include "windows/window_events.hpp"
#include "windows/windows.hpp"

namespace vmr::test {

struct ConsoleApp {
  vfw::AppHandle app;
  std::unique_ptr<vfw::headless::HeadlessHarness> harness;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Shell> shell;
  std::string console_page;

  ConsoleApp(std::shared_ptr<CoreLink> link, const std::string& console_origin,
             std::shared_ptr<AuthClient> client = nullptr, std::shared_ptr<SessionStore> store = nullptr)
      : console_page(console_origin + "/dashboard") {
    const std::string console_url = console_origin + "/";
    vfw::Builder builder;
    builder.setup([link, console_url, client, store](vfw::AppHandle a) -> Status {
      if (auto st = connect_areas(a); !st) return st;
      a->manage(std::make_shared<AppState>(link, default_settings()));
      auto console = Url::parse(console_url);
      if (!console) return fail(console.error());
      a->manage(std::make_shared<Shell>(*console, client, store, std::nullopt));
      vfw::WindowBuild main;
      main.label = "main";
      main.page = vfw::PageTarget::local("shell.html");
      main.title = "Velmora";
      main.visible = false;
      auto w = a->create_window(std::move(main));
      if (!w) return fail(w.error());
      return {};
    });
    builder.invoke_handler(dispatch_command);
    builder.on_window_event(on_window_event);
    auto context = build_shell_context(console_url);
    EXPECT_TRUE(context);
    auto built = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                               vfw::headless::make_recording_facilities());
    EXPECT_TRUE(built);
    app = *built;
    harness = std::make_unique<vfw::headless::HeadlessHarness>(app);
    harness->wait_ready();
    state = app->find_managed_state<AppState>();
    shell = app->find_managed_state<Shell>();
    show_console();
  }
  ~ConsoleApp() { harness.reset(); }

  std::shared_ptr<vfw::headless::HeadlessWindow> main_window() { return harness->backend().window("main"); }

  // The main window shows the console page (as after entering the console).
  void show_console() {
    auto w = main_window();
    harness->on_ui([&] {
      w->state().url = console_page;
      shell->console_shown = true;
    });
  }

  // A console page's call of `command`.
  vfw::IpcResponse call(const std::string& command, const vfw::Json& args = vfw::Json::object()) {
    return harness->invoke("main", console_page, command, args.dump(), std::chrono::seconds(60));
  }

  vfw::headless::ScriptedDialogs& dialogs() {
    return *std::static_pointer_cast<vfw::headless::ScriptedDialogs>(app->facilities().impls.dialogs);
  }
};

// The error object of a refused call, or null when the call succeeded or its body is not JSON.
inline vfw::Json error_of(const vfw::IpcResponse& r) {
  if (r.status == 200) return nullptr;
  auto j = vfw::Json::parse(r.body, nullptr, false);
  return j.is_discarded() ? vfw::Json(nullptr) : j;
}

}  // namespace vmr::test
