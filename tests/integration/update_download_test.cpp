// The package download against a real HTTP server that streams for ever: the download ends at
// the size limit, nothing changes in the install folder, and the process's peak memory grows by
// far less than the package (the package goes to a file, not into memory). Prints the peak.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "framework/updater.hpp"
#include "support/update_packages.hpp"

using namespace update_test;
namespace fs = std::filesystem;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Starts the peak (VmHWM) afresh from the resident size now.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

TEST(UpdateDownload, AnEndlessDownloadEndsAtTheLimitWithoutHoldingThePackageInMemory) {
  httplib::Server server;
  server.Get("/endless.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [](size_t, httplib::DataSink& sink) {
      static const std::string piece(256 * 1024, 'z');
      return sink.write(piece.data(), piece.size());
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  fs::create_directories(dir);
  {
    std::ofstream(dir / "velmora-helper") << "#!/bin/sh\nexit 0\n";
  }
  ::chmod((dir / "velmora-helper").c_str(), 0755);
  const auto before = snapshot(dir);

  constexpr uint64_t kLimit = 256ull << 20;
  bool hook_ran = false;
  vfw::UpdaterOptions o;
  o.manifest_url = "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
  o.pubkey = config_key(sim::minisign::generate());
  o.current_version = "0.3.6";
  o.location = {dir, "velmora-helper"};
  o.max_package_bytes = kLimit;
  o.before_exit = [&] { hook_ran = true; };
  o.restart = [](const fs::path&, const std::vector<std::string>&) { return vmr::Status{}; };
  auto updater = vfw::Updater::build(o);
  ASSERT_TRUE(updater);
  vfw::ReleaseEntry release;
  release.version = "0.3.7";
  release.url = "http://127.0.0.1:" + std::to_string(port) + "/endless.zip";
  release.signature = "c2ln";
  release.target = vfw::kUpdateTarget;

  ASSERT_TRUE(reset_peak());
  const long rss_before = status_kib("VmRSS");
  auto st = updater->install(release);
  const long peak = status_kib("VmHWM");
  server.stop();
  serving.join();

  std::printf("package limit %llu KiB; resident before %ld KiB, peak during the download %ld KiB (+%ld KiB)\n",
              static_cast<unsigned long long>(kLimit >> 10), rss_before, peak, peak - rss_before);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the answer is larger than allowed");
  EXPECT_FALSE(hook_ran);
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
#if !defined(__SANITIZE_ADDRESS__)
  // Collected in memory, the package alone would add the whole limit (and its buffer's growth
  // up to twice that). Under the address sanitizer freed memory waits in its quarantine (up to
  // 256 MiB), so the resident size says nothing there; the plain build checks it.
  EXPECT_LT(peak - rss_before, static_cast<long>(kLimit >> 10) / 8);
#endif
}

}  // namespace
