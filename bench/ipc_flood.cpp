// UI-thread latency while a page floods commands it may not call with 16 MiB bodies (a foreign
// page in the main window). A probe posts a small task to the UI thread every 5 ms and measures
// how long it waits; the flood keeps 4 calls in flight for 2 s.
//
// Two arrangements of the same work are compared:
//   BM_FloodRefused/unread_until_admitted — the framework's handle_ipc: the permission check
//     runs first on the UI thread, the body is read and parsed only for an admitted call, off
//     the UI thread;
//   BM_FloodRefused/read_then_checked — the body copied and parsed on the UI thread before the
//     permission check (the order the GTK backend used to have).
// Counters: ui_p50_ms, ui_p99_ms, ui_max_ms (probe latency), calls (refusals answered).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/wiring.hpp"
#include "config/app_config.hpp"
#include "framework/headless/headless.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kForeignPage = "https://evil.example/page";

vfw::AppHandle make_app() {
  auto context = vmr::build_shell_context(vmr::kBuiltInConsoleUrl);
  if (!context) std::abort();
  vfw::Builder builder;
  builder.invoke_handler([](const vfw::Invoke&) { return false; });
  auto app = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                           vfw::headless::make_recording_facilities());
  if (!app) std::abort();
  return *app;
}

void release(vfw::AppHandle& app) {
  while (app.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  app.reset();
}

// One refused call made the old way: the body copied out of the request and parsed on the UI
// thread, then the permission check.
vfw::IpcResponse read_then_checked(vfw::App& app, const std::string& stream) {
  std::string body = stream;  // the copy out of the request's stream
  auto parsed = vfw::parse_call_args("core_call", body);
  benchmark::DoNotOptimize(parsed);
  auto decision = app.context().acl.check("core_call", "main", false, kForeignPage);
  vfw::IpcResponse r;
  r.status = decision.allowed ? 200 : 403;
  return r;
}

void BM_FloodRefused(benchmark::State& state) {
  const bool old_order = state.range(0) == 1;
  state.SetLabel(old_order ? "read_then_checked" : "unread_until_admitted");
  // A valid JSON object of 16 MiB: the largest body the framework accepts.
  const std::string body = "{\"pad\":\"" + std::string(vfw::kMaxIpcBody - 10, 'x') + "\"}";
  auto app = make_app();
  std::vector<double> latencies;
  std::atomic<int> answered{0};
  {
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    for (auto _ : state) {
      std::atomic<bool> stop{false};
      std::mutex mu;
      std::condition_variable cv;
      int in_flight = 0;
      auto flood = std::thread([&] {
        while (!stop.load()) {
          {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return in_flight < 4 || stop.load(); });
            if (stop.load()) break;
            ++in_flight;
          }
          auto done = [&](vfw::IpcResponse) {
            ++answered;
            {
              std::lock_guard lk(mu);
              --in_flight;
            }
            cv.notify_all();
          };
          app->run_on_ui([&, done] {
            if (old_order) {
              done(read_then_checked(*app, body));
              return;
            }
            auto req = vfw::headless::page_call("main", kForeignPage, "core_call", "");
            req.read_body = [&body](size_t limit) -> vfw::Result<std::string> { return body.substr(0, limit + 1); };
            app->handle_ipc(std::move(req), done);
          });
        }
      });
      const auto end = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < end) {
        auto posted = Clock::now();
        std::promise<Clock::time_point> ran;
        auto fut = ran.get_future();
        app->run_on_ui([&ran] { ran.set_value(Clock::now()); });
        latencies.push_back(std::chrono::duration<double, std::milli>(fut.get() - posted).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stop.store(true);
      cv.notify_all();
      flood.join();
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return in_flight == 0; });
    }
  }
  release(app);
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  state.counters["ui_p50_ms"] = at(0.5);
  state.counters["ui_p99_ms"] = at(0.99);
  state.counters["ui_max_ms"] = latencies.empty() ? 0.0 : latencies.back();
  state.counters["calls"] = answered.load();
}

}  // namespace

BENCHMARK(BM_FloodRefused)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
