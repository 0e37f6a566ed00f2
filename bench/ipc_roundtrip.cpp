// One page call through the headless backend (page → handle_ipc → permission check →
// dispatcher → reply → page), and serving the largest embedded asset.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "app/commands.hpp"
#include "app/wiring.hpp"
#include "config/app_config.hpp"
#include "framework/headless/headless.hpp"

namespace {

const std::string kLocalPage = "vmr-app://localhost/index.html";

using vmr::CommandEntry;

// The table is a function-local static, built on the first call and shared by every app made here,
// so the returned reference stays valid. Both commands use the same echo handler, so their timings
// differ only by the Sync or Async kind.
const std::vector<CommandEntry>& bench_table() {
  auto echo = [](const vfw::Invoke& inv, std::string text) { inv.resolve(std::move(text)); };
  static const std::vector<CommandEntry> table = {
      vmr::command_of<std::string>("ping", vmr::Guard::None, vmr::Kind::Sync, echo, {"text"}),
      vmr::command_of<std::string>("ping_async", vmr::Guard::None, vmr::Kind::Async, echo, {"text"}),
  };
  return table;
}

vfw::AppHandle make_app() {
  auto context = vmr::build_shell_context(vmr::kBuiltInConsoleUrl);
  if (!context) std::abort();
  // The grants must go in before the context is moved into the builder. Without them the
  // permission check would not admit these two names, and round_trip would not see its expected
  // 200.
  for (const char* name : {"ping", "ping_async"}) {
    vfw::AclEntry e;
    e.window_pattern = "local";
    context->acl.add(name, e);
  }
  vfw::Builder builder;
  builder.invoke_handler([](const vfw::Invoke& inv) { return vmr::dispatch_from(bench_table(), inv); });
  auto app = builder.build(std::move(*context), std::make_unique<vfw::headless::HeadlessBackend>(),
                           vfw::headless::make_recording_facilities());
  if (!app) std::abort();
  return *app;
}

// Lets the runtime's threads drop their references before the application goes away.
void release(vfw::AppHandle& app) {
  while (app.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  app.reset();
}

void round_trip(benchmark::State& state, const char* command, int want_status = 200) {
  auto app = make_app();
  {
    // The inner block ends the harness before release() waits for the other references to drop and
    // resets the app.
    vfw::headless::HeadlessHarness h(app);
    h.wait_ready();
    const std::string body = R"({"text":"hello from the page"})";
    for (auto _ : state) {
      auto r = h.invoke("local", kLocalPage, command, body);
      // An unexpected status stops the run with the reply body as the error, so a wrong outcome is
      // never reported as a timing. For the refusal benchmark 403 is the expected result and a 200
      // would stop it.
      if (r.status != want_status) {
        state.SkipWithError(r.body.c_str());
        break;
      }
      benchmark::DoNotOptimize(r.body);
    }
  }
  release(app);
}

void BM_IpcRoundTripSync(benchmark::State& state) { round_trip(state, "ping"); }
void BM_IpcRoundTripAsync(benchmark::State& state) { round_trip(state, "ping_async"); }

void BM_IpcRefusedByAcl(benchmark::State& state) { round_trip(state, "sign_out_confirm", 403); }

void BM_ServeLargestAsset(benchmark::State& state) {
  auto app = make_app();
  // The largest file once decompressed.
  std::string key;
  size_t largest = 0;
  for (const auto& e : velmora_embedded_assets().entries) {
    // Each asset is served once outside the timed loop, because its decompressed size is known
    // only from the served body. Failed ones are passed over, and on a tie the first stays.
    auto r = app->serve_asset(e.key);
    if (r && r->body.size() > largest) {
      largest = r->body.size();
      key = std::string(e.key);
    }
  }
  state.SetLabel(key);
  for (auto _ : state) {
    auto r = app->serve_asset(key);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  // Throughput counts decompressed bytes: 100 iterations of a 3,000,000-byte body give
  // 300,000,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(largest));
  release(app);
}

void BM_ServeShellPage(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    auto r = app->serve_asset("/shell");
    benchmark::DoNotOptimize(r);
  }
  release(app);
}

}  // namespace

// Wall time is used because the calling thread waits for the reply, and its own CPU time would
// leave that wait out.
BENCHMARK(BM_IpcRoundTripSync)->UseRealTime();
BENCHMARK(BM_IpcRoundTripAsync)->UseRealTime();
BENCHMARK(BM_IpcRefusedByAcl)->UseRealTime();
BENCHMARK(BM_ServeLargestAsset);
BENCHMARK(BM_ServeShellPage);

BENCHMARK_MAIN();
