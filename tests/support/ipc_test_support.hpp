#pragma once
// Helpers for tests that act as pages: an application on the headless backend with the real
// configuration (permission sets, policy, asset table) and a dispatcher of the test's choice.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "config/app_config.hpp"
#include "framework/headless/headless.hpp"

namespace ipc_test {

inline const std::string kLocalPage = "vmr-app://localhost/index.html";
inline const std::string kShellPage = "vmr-app://localhost/shell.html?theme=dark";

// The console address of this build and a page on it.
inline std::string console_page() {
  auto u = vmr::Url::parse(vmr::kBuiltInConsoleUrl);
  return u->origin_text() + "/contents/new?from=desktop";
}

// Builds the application with the real configuration; `edit` may change the context first.
inline vfw::AppHandle make_app(vfw::CommandHandler dispatcher,
                               std::function<void(vfw::AppContext&)> edit = nullptr) {
  auto context = vmr::build_shell_context(vmr::kBuiltInConsoleUrl);
  EXPECT_TRUE(context);
  if (edit) edit(*context);
  vfw::Builder builder;
  if (dispatcher) builder.invoke_handler(std::move(dispatcher));
  auto app = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                           vfw::headless::make_recording_facilities());
  EXPECT_TRUE(app);
  return *app;
}

// Starts a page call without waiting for its answer.
inline std::future<vfw::IpcResponse> invoke_async(const vfw::AppHandle& app, const std::string& label,
                                                  const std::string& page_url, const std::string& command,
                                                  const std::string& body) {
  auto done = std::make_shared<std::promise<vfw::IpcResponse>>();
  auto fut = done->get_future();
  app->run_on_ui([app, label, page_url, command, body, done] {
    app->handle_ipc(vfw::headless::page_call(label, page_url, command, body),
                    [done](vfw::IpcResponse r) { done->set_value(std::move(r)); });
  });
  return fut;
}

// The JSON value of an answer's body (a rejection text comes back as a JSON string).
inline vfw::Json body_json(const vfw::IpcResponse& r) { return vfw::Json::parse(r.body, nullptr, false); }

// Waits until the test holds the only reference to the application, so that its destruction
// (which joins the runtime's threads) never happens on one of those threads.
inline void wait_sole_owner(const vfw::AppHandle& app, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (app.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(app.use_count(), 1) << "a task still holds the application";
}

}  // namespace ipc_test
