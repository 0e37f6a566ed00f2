// shell.json that cannot be read: a folder, a FIFO, a device, a read that fails, a file over
// the size limit, a file without read permission. Each starts with the defaults, is reported
// on standard error, and is never written over in that run. Also: stray temporaries of
// earlier saves are removed at start.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "app/startup.hpp"
#include "support/shell_fixture.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;
namespace fs = std::filesystem;

namespace {

struct AlwaysFirst : vfw::SingleInstance {
  Result<bool> acquire(const std::vector<std::string>&, const std::string&,
                       std::function<void(std::vector<std::string>, std::string)>) override {
    return true;
  }
};

// Everything that tells whether a path was touched: its type, inode, size, change time and
// (for a file) its text or (for a link) its target.
struct PathSnapshot {
  bool exists = false;
  mode_t mode = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  std::string content;

  static PathSnapshot of(const fs::path& p) {
    PathSnapshot s;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mode = st.st_mode;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) s.content = fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode) && st.st_size < (16 << 20)) s.content = read_file(p);
    return s;
  }
  bool operator==(const PathSnapshot&) const = default;
};

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A valid settings text (autostart off) padded with an unknown key to exactly `size` bytes.
std::string settings_of_size(size_t size) {
  const std::string head = R"({"autostart": false, "pad": ")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Starts the program (the real set-up on the headless backend) with shell.json as `prepare`
// leaves it.
struct StartedProgram {
  RoamingFolder roaming;
  TempDir logs;
  vfw::AppHandle app;
  std::unique_ptr<vfw::headless::HeadlessHarness> harness;
  std::string diagnostics;
  std::shared_ptr<test::ParkedProbe> probe = std::make_shared<test::ParkedProbe>();

  explicit StartedProgram(const std::function<void(const fs::path&)>& prepare) {
    fs::create_directories(roaming.settings_file().parent_path());
    prepare(roaming.settings_file());
  }

  void start() {
    SetupEnv env;
    env.console_url = kTestConsole;
    env.resolve_log_dir = [d = logs.path]() -> Result<std::string> { return d.string(); };
    env.getenv = [](const std::string& k) -> std::optional<std::string> {
      if (k == "VMR_CORE_URL") return std::string("http://127.0.0.1:9");
      return std::nullopt;
    };
    // The console monitor's first probe never ends: its offline line would otherwise land in
    // the captured diagnostics whenever the monitor thread outruns the start.
    env.console_probe = [probe = probe] { return probe->probe(); };
    ShellPlatform platform;
    platform.make_backend = [] {
      auto b = std::make_unique<vfw::headless::HeadlessBackend>();
      b->set_monitors(std::vector<vfw::Monitor>{{"m", {0, 0}, {1920, 1080}, 1.0}});
      return b;
    };
    platform.make_facilities = [] {
      auto f = vfw::headless::make_recording_facilities();
      f.single_instance = std::make_shared<AlwaysFirst>();
      return f;
    };
    ::testing::internal::CaptureStderr();
    auto built = build_shell_app({"/usr/bin/velmora-helper", "--hidden"}, platform, env);
    ASSERT_TRUE(built);
    app = *built;
    harness = std::make_unique<vfw::headless::HeadlessHarness>(app);
    harness->wait_ready();
    diagnostics = ::testing::internal::GetCapturedStderr();
  }

  // What a settings change does (set_autostart, a closed main window): save under the lock.
  void change_and_save() {
    auto state = app->find_managed_state<AppState>();
    ASSERT_TRUE(state);
    state->settings.with([&](ShellSettings& s) {
      s.autostart = false;
      s.update_channel = "beta";
      s.main_window = WindowGeometry{10, 20, 1100, 700, false};
      save_settings(s, *app);
    });
  }

  ~StartedProgram() { harness.reset(); }
};

// Takes the file-permission override away from the calling thread for its lifetime, so that
// permissions apply to it even when the tests run as root.
class NoPermissionOverride {
 public:
  NoPermissionOverride() {
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    reduced[0].effective &= ~bits;
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoPermissionOverride() {
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

}  // namespace

TEST(SettingsUnreadable, EachStartsWithDefaultsIsReportedAndIsNeverWrittenOver) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
      {"a folder",
       [](const fs::path& p) {
         fs::create_directories(p);
         write_file(p / "inside", "kept");
       }},
      {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a regular file whose read fails", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }},
      {"one byte over the limit", [](const fs::path& p) { write_file(p, settings_of_size(kMaxSettingsFileBytes + 1)); }},
      {"far over the limit", [](const fs::path& p) { write_file(p, settings_of_size(8 * kMaxSettingsFileBytes)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProgram program(c.prepare);
    const fs::path file = program.roaming.settings_file();
    const PathSnapshot before = PathSnapshot::of(file);
    const auto entries_before = folder_entries(file.parent_path());
    ASSERT_TRUE(before.exists);

    program.start();
    auto state = program.app->find_managed_state<AppState>();
    auto shell = program.app->find_managed_state<Shell>();
    ASSERT_TRUE(state && shell);
    EXPECT_EQ(state->settings.get(), default_settings());
    EXPECT_FALSE(shell->tracked_geometry.get());
    EXPECT_NE(program.diagnostics.find("[shell] 读不了设置文件 " + file.string() + "（"), std::string::npos)
        << program.diagnostics;

    program.change_and_save();
    EXPECT_TRUE(PathSnapshot::of(file) == before);
    EXPECT_EQ(folder_entries(file.parent_path()), entries_before);
    // The in-memory record took the change all the same.
    EXPECT_FALSE(state->settings.get().autostart);
  }
}

TEST(SettingsUnreadable, AFileOfExactlyTheLimitIsReadAndWrittenAsUsual) {
  ASSERT_EQ(kMaxSettingsFileBytes, 1024u * 1024u);
  StartedProgram program([](const fs::path& p) { write_file(p, settings_of_size(kMaxSettingsFileBytes)); });
  program.start();
  auto state = program.app->find_managed_state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->settings.get().autostart);
  EXPECT_EQ(program.diagnostics.find("[shell] "), std::string::npos) << program.diagnostics;
  program.change_and_save();
  EXPECT_EQ(read_file(program.roaming.settings_file()), serialize_settings(state->settings.get()));
}

TEST(SettingsUnreadable, AFileWithoutReadPermissionKeepsTheUsersSettings) {
  RoamingFolder roaming;
  const fs::path file = roaming.settings_file();
  const std::string users = R"({"autostart": false, "update_channel": "beta"})";
  write_file(file, users);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const PathSnapshot before = PathSnapshot::of(file);

  ShellSettings loaded;
  std::string diagnostics;
  {
    NoPermissionOverride no_override;
    ASSERT_TRUE(no_override.ok());
    // The read fails for real on this thread.
    errno = 0;
    const int probe = ::open(file.c_str(), O_RDONLY);
    if (probe >= 0) ::close(probe);
    ASSERT_LT(probe, 0);
    ASSERT_EQ(errno, EACCES);
    ::testing::internal::CaptureStderr();
    loaded = load_settings();
    diagnostics = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(loaded, default_settings());
  EXPECT_NE(diagnostics.find("[shell] 读不了设置文件 " + file.string() + "（Permission denied (os error 13)）"),
            std::string::npos)
      << diagnostics;

  // Saves of this run leave the file alone, even though the folder would let them replace it.
  ShellFixture s({.hidden = false, .settings = loaded});
  set_roaming_folder_lookup([p = roaming.root.path]() -> std::optional<fs::path> { return p; });
  s.state->settings.with([&](ShellSettings& v) {
    v.autostart = true;
    save_settings(v, *s.app);
  });
  EXPECT_TRUE(PathSnapshot::of(file) == before);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(read_file(file), users);

  // Once the file reads again (a later run), saving works as before.
  EXPECT_EQ(load_settings(), parse_settings(users));
  s.state->settings.with([&](ShellSettings& v) {
    v.update_channel = "stable";
    save_settings(v, *s.app);
  });
  EXPECT_EQ(read_file(file), serialize_settings(s.state->settings.get()));
}

TEST(SettingsFile, StrayTemporariesOlderThanTheProcessAreRemovedAtStart) {
  RoamingFolder roaming;
  const fs::path file = roaming.settings_file();
  const fs::path dir = file.parent_path();
  write_file(file, R"({"autostart": false})");
  const auto set_old = [](const fs::path& p) {
    const timespec times[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  // Left by saves of earlier runs: removed.
  for (const char* name : {"shell.json.aB3xYz", "shell.json.000000"}) {
    write_file(dir / name, "{\"autostart\": tr");
    set_old(dir / name);
  }
  // Kept: written since this process started, other names, a folder, a link.
  write_file(dir / "shell.json.Fresh1", "{}");
  for (const char* name : {"shell.json.bak", "shell.json.ab-cd1", "shell.json.abcdefg", "other.json.aB3xYz"}) {
    write_file(dir / name, "x");
    set_old(dir / name);
  }
  fs::create_directories(dir / "shell.json.Dir123");
  set_old(dir / "shell.json.Dir123");
  fs::create_symlink(dir / "shell.json.bak", dir / "shell.json.Lnk123");
  set_old(dir / "shell.json.Lnk123");

  EXPECT_FALSE(load_settings().autostart);
  EXPECT_EQ(folder_entries(dir),
            (std::vector<std::string>{"other.json.aB3xYz", "shell.json", "shell.json.Dir123", "shell.json.Fresh1",
                                      "shell.json.Lnk123", "shell.json.ab-cd1", "shell.json.abcdefg",
                                      "shell.json.bak"}));
}
