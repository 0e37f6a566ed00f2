// A start after an installation that was cut short once the new core was in the install folder
// but before the new program was, or after the new program was but before it confirmed its
// start: set-up puts the old files back before it runs anything from that folder, so the core it
// starts is the old one, and a new program that never confirmed gives way to the old one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core_sim_support.hpp"
#include "framework/updater.hpp"
#include "support/shell_fixture.hpp"
#include "support/update_packages.hpp"
#include "updates/updates.hpp"

using namespace update_test;
namespace fs = std::filesystem;

namespace vmr::test {
namespace {

class SettleAtStart : public CoreSimTest {
 protected:
  void TearDown() override {
    rig_.reset();
    update_env() = UpdateEnv{};
    CoreSimTest::TearDown();
  }
  std::unique_ptr<ShellFixture> rig_;
};

void write_program(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0755);
}

// A core that writes its version into `mark`, then is the core simulator.
std::string core_script(const std::string& version, const fs::path& mark) {
  return "#!/bin/sh\necho " + version + " >> '" + mark.string() + "'\nexec '" + sim_core_path() + "' \"$@\"\n";
}

// Installs `package` (signed with `key`) into `dir` as the program "velmora-helper" in a child
// that `cut` (applied to the updater's options) ends without a word at the point it chooses.
// The child is made before the server's thread exists (a fork beside running threads can inherit
// a lock one of them held), and learns the server's port through a pipe. True when the child
// ended with exit code 0.
::testing::AssertionResult install_cut_short(const fs::path& dir, const std::string& package,
                                             const sim::minisign::KeyPair& key,
                                             const std::function<void(vfw::UpdaterOptions&)>& cut) {
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return ::testing::AssertionFailure() << "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "no fork";
  if (pid == 0) {
    ::close(port_pipe[1]);
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) ::_exit(4);
    vfw::UpdaterOptions o;
    o.manifest_url = "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
    o.pubkey = config_key(key);
    o.current_version = "0.3.6";
    o.location = {dir, "velmora-helper"};
    cut(o);
    auto updater = vfw::Updater::build(o);
    if (!updater) ::_exit(5);
    vfw::ReleaseEntry release;
    release.version = "0.3.7";
    release.url = "http://127.0.0.1:" + std::to_string(port) + "/pkg.zip";
    release.signature = signature_for(key, package);
    release.target = vfw::kUpdateTarget;
    (void)updater->install(release);
    ::_exit(3);
  }
  ::close(port_pipe[0]);

  httplib::Server server;
  server.Get("/pkg.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const bool told = port > 0 && ::write(port_pipe[1], &port, sizeof port) == sizeof port;
  ::close(port_pipe[1]);
  int status = 0;
  const bool reaped = ::waitpid(pid, &status, 0) == pid;
  server.stop();
  serving.join();
  if (!told || !reaped) return ::testing::AssertionFailure() << "the installation did not run";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << "the installation ended with status " << status;
  return ::testing::AssertionSuccess();
}

TEST_F(SettleAtStart, TheCoreThatRunsAfterACutShortInstallationIsTheOldOne) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  const fs::path mark = tmp.path() / "cores-started";
  fs::create_directories(dir / "lib");
  write_program(dir / "velmora-helper", "#!/bin/sh\nexit 0\n");
  write_program(dir / "vmr-core", core_script("old", mark));
  // A release of many files: putting them back takes a while.
  std::vector<ZipEntry> entries = {{"velmora-helper", "#!/bin/sh\nexit 0\n# new\n", 0100755},
                                   {"vmr-core", core_script("new", mark), 0100755},
                                   {"lib/", "", 040755}};
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "lib/part-" + std::to_string(i) + ".dat";
    std::ofstream(dir / name) << "old " << i;
    entries.push_back({name, "new " + std::to_string(i), 0100644});
  }
  const std::string package = make_zip(entries);
  ASSERT_FALSE(package.empty());
  const auto key = sim::minisign::generate();

  // The installation, ended without a word once every file but the program has been moved in
  // (as a cut at that point leaves the folder).
  ASSERT_TRUE(install_cut_short(dir, package, key, [dir](vfw::UpdaterOptions& o) {
    o.before_exit = [dir] {
      fs::path staged;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".velmora-helper.update-", 0) == 0) staged = e.path() / "new";
      for (auto it = fs::recursive_directory_iterator(staged); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(staged);
        if (it->is_directory()) fs::create_directories(dir / rel);
        else if (rel != "velmora-helper") ::rename(it->path().c_str(), (dir / rel).c_str());
      }
      ::_exit(0);
    };
  }));
  ASSERT_EQ(read_file(dir / "vmr-core"), core_script("new", mark)) << "the cut left the new core in place";

  // The start: the program's install folder is this one, and its core is the one in it.
  update_env().location = [dir]() -> Result<vfw::InstallLocation> { return vfw::InstallLocation{dir, "velmora-helper"}; };
  ShellFixture::Options so;
  so.supervised_core = true;
  so.env["VMR_CORE_BIN"] = (dir / "vmr-core").string();
  rig_ = std::make_unique<ShellFixture>(std::move(so));
  ASSERT_TRUE(eventually([&] { return fs::exists(mark) && !read_file(mark).empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(read_file(mark), "old\n");
  EXPECT_EQ(read_file(dir / "vmr-core"), core_script("old", mark));
  EXPECT_EQ(read_file(dir / "lib" / "part-0.dat"), "old 0");
}

}  // namespace
}  // namespace vmr::test

namespace vmr::test {
namespace {

// A start of the new program of an installation whose installing process was killed while it
// waited for the word (the new program in place, its start never confirmed): set-up puts the old
// files back before anything of the folder runs, and gives way to the old program, started with
// this start's arguments.
TEST_F(SettleAtStart, ANewProgramWhoseStartWasNeverConfirmedGivesWayToTheOldOne) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  const fs::path mark = tmp.path() / "cores-started";
  fs::create_directories(dir);
  const std::string old_program = "#!/bin/sh\nexit 0\n";
  write_program(dir / "velmora-helper", old_program);
  write_program(dir / "vmr-core", core_script("old", mark));
  const std::string package = make_zip({{"velmora-helper", "#!/bin/sh\nexit 0\n# new\n", 0100755},
                                        {"vmr-core", core_script("new", mark), 0100755}});
  ASSERT_FALSE(package.empty());
  const auto key = sim::minisign::generate();
  ASSERT_TRUE(install_cut_short(dir, package, key, [](vfw::UpdaterOptions& o) {
    o.start = [](const fs::path&, const std::vector<std::string>&) -> Status { ::_exit(0); };
  }));
  ASSERT_EQ(read_file(dir / "velmora-helper"), "#!/bin/sh\nexit 0\n# new\n") << "the new program is not in place";

  std::vector<std::pair<fs::path, std::vector<std::string>>> restarts;
  update_env().location = [dir]() -> Result<vfw::InstallLocation> { return vfw::InstallLocation{dir, "velmora-helper"}; };
  update_env().restart = [&](const fs::path& program, const std::vector<std::string>& argv) -> Status {
    restarts.emplace_back(program, argv);
    return {};
  };
  rig_ = std::make_unique<ShellFixture>();  // started with --hidden
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].first, dir / "velmora-helper");
  EXPECT_EQ(restarts[0].second, (std::vector<std::string>{(dir / "velmora-helper").string(), "--hidden"}));
  EXPECT_EQ(read_file(dir / "velmora-helper"), old_program);
  EXPECT_EQ(read_file(dir / "vmr-core"), core_script("old", mark));
  EXPECT_EQ(snapshot(dir), (std::vector<std::pair<std::string, std::string>>{
                               {"velmora-helper", old_program}, {"vmr-core", core_script("old", mark)}}));
}

}  // namespace
}  // namespace vmr::test
