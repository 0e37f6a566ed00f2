// shell.json: reading rules, the exact written text, whole-file writes, window geometry
// tracking and the initial geometry rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "app/startup.hpp"
#include "support/windows_test_support.hpp"

using namespace vmr;
using namespace vmr::testing;
using vfw::WindowEventKind;

namespace {

// No unit test reads or writes the user's real shell.json: this test process gets a roaming
// folder of its own (created only if something saves there, removed at the end).
class PrivateConfigHome : public ::testing::Environment {
 public:
  // The variable is set in the constructor and not in SetUp, so it already holds when the object
  // is created during static initialization, before main runs a test. The process id in the folder
  // name keeps test processes that run side by side apart.
  PrivateConfigHome()
      : dir_(std::filesystem::temp_directory_path() / ("vmr-unit-config-" + std::to_string(::getpid()))) {
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  // The error_code overload does not throw, so a folder that was never created or cannot be
  // removed does not fail the run.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may delete it. The
// variable exists only to make the registration run at static initialization, hence maybe_unused.
[[maybe_unused]] auto* const private_config_home = ::testing::AddGlobalTestEnvironment(new PrivateConfigHome);

// Builds an expected record in one expression. Leaving out the geometry means no saved main
// window, which is written as null.
ShellSettings with(bool autostart, std::string channel, std::optional<WindowGeometry> g = std::nullopt) {
  ShellSettings s;
  s.autostart = autostart;
  s.update_channel = std::move(channel);
  s.main_window = g;
  return s;
}

}  // namespace

// ---------------------------------------------------------------- reading

TEST(SettingsFile, FixturesLoadByTheReadingRules) {
  // The defaults are autostart on, channel "stable" and no geometry. Most rejected texts therefore
  // carry "autostart": false: if a reader kept the good fields and dropped only the bad one,
  // autostart would come back false and the comparison with the defaults would fail. One bad known
  // field or one duplicate known key costs the whole record, while unknown keys are skipped even
  // when repeated.
  const ShellSettings defaults = default_settings();
  struct Case {
    const char* name;
    // A missing file and an empty one are separate cases because they take different paths through
    // the file reader, although both end in the defaults.
    std::optional<std::string> file;  // none: no file at all
    ShellSettings expected;
  } cases[] = {
      {"no file", std::nullopt, defaults},
      {"empty file", std::string(""), defaults},
      {"only autostart false", std::string(R"({"autostart": false})"), with(false, "stable")},
      {"main_window without height",
       std::string(R"({"autostart": false, "update_channel": "beta",
                      "main_window": {"x": 1, "y": 2, "width": 1300}})"),
       defaults},
      {"extra unknown key",
       std::string(R"({"theme": {"a": [1, {"b": null}], "a": 2}, "autostart": false, "update_channel": "beta"})"),
       with(false, "beta")},
      {"unknown key given twice", std::string(R"({"x": 1, "x": [], "autostart": false})"), with(false, "stable")},
      {"duplicate key", std::string(R"({"autostart": false, "autostart": false})"), defaults},
      {"duplicate key in main_window",
       std::string(R"({"autostart": false, "main_window": {"x": 1, "y": 2, "width": 3, "height": 4, "x": 1}})"),
       defaults},
      {"duplicate main_window",
       std::string(R"({"main_window": null, "main_window": null, "autostart": false})"), defaults},
      {"invalid UTF-8 in a value", std::string("{\"autostart\": false, \"update_channel\": \"b\xff\"}"), defaults},
      {"invalid UTF-8 in an unknown key", std::string("{\"autostart\": false, \"n\xc3\": 1}"), defaults},
      {"overlong UTF-8", std::string("{\"autostart\": false, \"update_channel\": \"\xc0\xaf\"}"), defaults},
      {"UTF-8 surrogate", std::string("{\"autostart\": false, \"update_channel\": \"\xed\xa0\x80\"}"), defaults},
      {"valid UTF-8 kept", std::string("{\"update_channel\": \"测试\"}"), with(true, "测试")},
      {"array form, one value", std::string("[false]"), with(false, "stable")},
      {"array form, two values", std::string(R"([false, "beta"])"), with(false, "beta")},
      {"array form, three values",
       std::string(R"([true, "beta", {"x": 10, "y": 20, "width": 1100, "height": 700}])"),
       with(true, "beta", WindowGeometry{10, 20, 1100, 700, false})},
      {"array form, empty", std::string("[]"), defaults},
      {"array form, four values", std::string(R"([false, "beta", null, 1])"), defaults},
      {"array form, wrong type", std::string(R"(["beta"])"), defaults},
      {"integers for geometry",
       std::string(R"({"main_window": {"x": 100, "y": -20, "width": 1280, "height": 800}})"),
       with(true, "stable", WindowGeometry{100, -20, 1280, 800, false})},
      {"floats for geometry",
       std::string(R"({"main_window": {"height": 8e2, "width": 1280.5, "y": -0.25, "x": 1.0E2, "maximized": true}})"),
       with(true, "stable", WindowGeometry{100, -0.25, 1280.5, 800, true})},
      {"unknown key in main_window",
       std::string(R"({"main_window": {"x": 1, "y": 2, "width": 3, "height": 4, "z": {"q": 1}}})"),
       with(true, "stable", WindowGeometry{1, 2, 3, 4, false})},
      {"main_window null", std::string(R"({"main_window": null, "autostart": false})"), with(false, "stable")},
      {"a number beyond a 64-bit float",
       std::string(R"({"autostart": false, "main_window": {"x": 1e400, "y": 2, "width": 3, "height": 4}})"), defaults},
      {"wrong type: autostart text", std::string(R"({"autostart": "false"})"), defaults},
      {"wrong type: autostart null", std::string(R"({"autostart": null, "update_channel": "beta"})"), defaults},
      {"wrong type: channel number", std::string(R"({"autostart": false, "update_channel": 5})"), defaults},
      {"wrong type: x text",
       std::string(R"({"autostart": false, "main_window": {"x": "1", "y": 2, "width": 3, "height": 4}})"), defaults},
      {"wrong type: maximized null",
       std::string(
           R"({"autostart": false, "main_window": {"x": 1, "y": 2, "width": 3, "height": 4, "maximized": null}})"),
       defaults},
      {"wrong type: main_window array",
       std::string(R"({"autostart": false, "main_window": [1, 2, 3, 4]})"), defaults},
      {"white space around the value", std::string(" \r\n\t{\"autostart\": false}\n\n "), with(false, "stable")},
      {"something after the value", std::string(R"({"autostart": false} x)"), defaults},
      {"two values", std::string(R"({"autostart": false}{})"), defaults},
      {"byte-order mark", std::string("\xEF\xBB\xBF{\"autostart\": false}"), defaults},
      {"comment", std::string("{\"autostart\": false} // no"), defaults},
      {"top-level scalar", std::string("false"), defaults},
      {"top-level null", std::string("null"), defaults},
      {"truncated", std::string(R"({"autostart": false, "main_window": {"x": 1, )"), defaults},
  };
  for (const auto& c : cases) {
    // A new roaming folder for each case, so the "no file" case cannot find a file written by
    // another case.
    RoamingFolder roaming;
    if (c.file) write_file(roaming.settings_file(), *c.file);
    // EXPECT and not ASSERT, so one failing case does not hide the ones after it; the case name
    // tells them apart in the output.
    EXPECT_EQ(load_settings(), c.expected) << c.name;
    // The in-memory reader agrees with the file reader.
    EXPECT_EQ(parse_settings(c.file.value_or("")), c.expected) << c.name;
  }
}

TEST(SettingsFile, NoFolderMeansDefaultsAndNoWrite) {
  // An empty lookup result stands for a system where no configuration folder can be determined.
  // settings_path() then has no value, so callers must check it before using it.
  set_roaming_folder_lookup([]() -> std::optional<std::filesystem::path> { return std::nullopt; });
  EXPECT_FALSE(settings_path());
  EXPECT_EQ(load_settings(), default_settings());
  // A null lookup puts back the regular one, which goes by the environment. The hook is shared by
  // the whole process, so leaving the replacement in place would change the tests that run later.
  set_roaming_folder_lookup(nullptr);
}

TEST(SettingsFile, PathFollowsTheConfigHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied before the first setenv, because the pointers getenv returned may no
  // longer be valid once the environment changes.
  std::optional<std::string> saved_xdg = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  // Takes away a replaced lookup, if there is one, so that the paths below really come from the
  // two variables.
  set_roaming_folder_lookup(nullptr);

  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg-a", 1);
  ::setenv("HOME", "/tmp/home-b", 1);
  // An absolute XDG_CONFIG_HOME wins over HOME, and the application's own folder is added below
  // it.
  EXPECT_EQ(settings_path(), std::filesystem::path("/tmp/cfg-a/com.velmora.helper/shell.json"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(settings_path(), std::filesystem::path("/tmp/home-b/.config/com.velmora.helper/shell.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(settings_path(), std::filesystem::path("/tmp/home-b/.config/com.velmora.helper/shell.json"));
  ::unsetenv("HOME");
  // With neither variable there is no base folder, so the result is empty and not a relative path.
  EXPECT_FALSE(settings_path());

  // Both variables are unset at this point, so one that was missing at the start needs no action.
  // Putting XDG_CONFIG_HOME back matters most: it points the rest of the run at the private folder
  // and keeps it away from the user's own file.
  if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
  if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
}

// ---------------------------------------------------------------- writing

TEST(SettingsFile, WrittenTextIsExact) {
  // The comparison covers every byte: two-space indent, the fixed key order, null for a missing
  // geometry, and no line break at the end.
  EXPECT_EQ(serialize_settings(default_settings()),
            "{\n  \"autostart\": true,\n  \"update_channel\": \"stable\",\n  \"main_window\": null\n}");
  // Geometry is written as floating-point numbers, so a whole value keeps a fraction: 100 becomes
  // 100.0 and 0 becomes 0.0.
  EXPECT_EQ(serialize_settings(with(false, "beta", WindowGeometry{100, 0, 1280, 800.3333333333334, true})),
            "{\n"
            "  \"autostart\": false,\n"
            "  \"update_channel\": \"beta\",\n"
            "  \"main_window\": {\n"
            "    \"x\": 100.0,\n"
            "    \"y\": 0.0,\n"
            "    \"width\": 1280.0,\n"
            "    \"height\": 800.3333333333334,\n"
            "    \"maximized\": true\n"
            "  }\n"
            "}");
  // Text is escaped as JSON; other characters are written as they are.
  EXPECT_EQ(serialize_settings(with(true, "a\"b\\c\n\x01测")),
            "{\n  \"autostart\": true,\n  \"update_channel\": \"a\\\"b\\\\c\\n\\u0001测\",\n  \"main_window\": null\n}");
}

// The text must be the shortest that reads back as the same double, so 0.1 stays "0.1". JSON has
// no notation for NaN or the infinities, so those become null.
TEST(SettingsFile, GeometryNumbersAreShortestRoundTrip) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1280, "1280.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-20, "-20.0"},
      {0.1, "0.1"},
      {853.3333333333334, "853.3333333333334"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string s = format_geometry_number(c.v);
    EXPECT_EQ(s, c.text) << c.v;
    // Only finite values can be read back: strtod finds no number in "null", and NaN does not even
    // equal itself. For -0.0 this check says nothing about the sign, since -0.0 == 0.0; the text
    // comparison above covers it.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(s.c_str(), nullptr), c.v) << s;
    }
  }
}

TEST(SettingsFile, SaveCreatesTheFolderAndReadsBack) {
  ShellFixture s({.hidden = false});
  const ShellSettings record = with(false, "beta", WindowGeometry{-100.5, 33, 1500, 900, false});
  // The record is changed and saved inside one with() call, the pattern the other tests that save
  // use too, so no other thread can change the settings between the assignment and the write.
  s.state->settings.with([&](ShellSettings& v) {
    v = record;
    save_settings(v, *s.app);
  });
  // ASSERT here, because the checks below read the file and list its folder, and both need it to
  // exist.
  ASSERT_TRUE(std::filesystem::exists(s.settings_file()));
  EXPECT_EQ(read_file(s.settings_file()), serialize_settings(record));
  EXPECT_EQ(load_settings(), record);
  // Only shell.json is left in the folder: the text went through a file that was renamed.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(s.settings_file().parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(SettingsFile, FolderThatCannotBeCreatedIsIgnored) {
  TempDir dir;
  // A regular file where the roaming folder should be: nothing can be created below it.
  write_file(dir.path / "blocker", "x");
  // The path runs through "blocker", which is a regular file, so creating a folder below it fails
  // whatever the permissions are, even for root.
  set_roaming_folder_lookup([p = dir.path / "blocker" / "deeper"]() -> std::optional<std::filesystem::path> { return p; });
  ShellSettings s = with(false, "beta");
  // write_settings_file hands the failure back to its caller, while save_settings further down
  // returns nothing to check. The test covers both: first the reported reason, then the quiet
  // path.
  const Status written = write_settings_file(*settings_path(), s);
  ASSERT_FALSE(written);
  // The reason is kept: the folder it could not write in, and the system's text.
  EXPECT_NE(written.error().text().find("deeper/com.velmora.helper: "), std::string::npos) << written.error().text();
  ShellFixture app({.hidden = false});  // its own roaming folder, replaced below
  // The fixture's constructor installs its own lookup, so the blocked one has to be set again
  // after it. In the other order the save would succeed in the fixture's folder.
  set_roaming_folder_lookup([p = dir.path / "blocker" / "deeper"]() -> std::optional<std::filesystem::path> { return p; });
  app.state->settings.with([&](ShellSettings& v) {
    v = s;
    save_settings(v, *app.app);  // no crash, nothing written
  });
  EXPECT_EQ(app.state->settings.get(), s);  // the in-memory record keeps its values
  // Nothing was written, so a fresh load finds no file and gives the defaults, although the
  // running program still holds the changed record.
  EXPECT_EQ(load_settings(), default_settings());
  // The lookup is shared by the process and must not go on pointing into this test's temporary
  // folder.
  set_roaming_folder_lookup(nullptr);
}

TEST(SettingsFile, ThreeThreadsSavingAtOnceLeaveAWholeRecord) {
  ShellFixture s({.hidden = false});
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop variable changes while the threads run; the fixture
    // outlives them and is captured by reference.
    threads.emplace_back([&, t] {
      for (int n = 0; n < 150; ++n) {
        s.state->settings.with([&](ShellSettings& v) {
          // Each record is self-consistent: the channel names the geometry it goes with.
          v.autostart = (t + n) % 2 == 0;
          // Channel, geometry and autostart all derive from t and n, so a mix of two records
          // shows. For t = 2 and n = 7 the sum 9 is odd, so autostart is off, the channel is
          // "t2-7-off", x is 2 and y is 7.
          v.update_channel = "t" + std::to_string(t) + "-" + std::to_string(n) + (v.autostart ? "-on" : "-off");
          v.main_window = WindowGeometry{double(t), double(n), 1100, 700, false};
          save_settings(v, *s.app);
        });
      }
    });
  }
  // All threads must have ended before the file and the in-memory record are compared; otherwise a
  // later save could fall between the two reads.
  for (auto& th : threads) th.join();
  // The strict parser reports an error where load_settings would fall back to the defaults, so a
  // damaged file cannot pass as a valid default record.
  auto loaded = parse_settings_strict(read_file(s.settings_file()));
  ASSERT_TRUE(loaded);
  // This holds only because each thread saves while still inside with(): the last record put in
  // memory is also the last one written. Saving after leaving with() would let an older record
  // land on disk last.
  EXPECT_EQ(*loaded, s.state->settings.get());
  ASSERT_TRUE(loaded->main_window);
  // Rebuilds the channel name from the loaded geometry and autostart, which proves that the fields
  // on disk come from one save. x holds the thread number and y the round.
  EXPECT_EQ(loaded->update_channel, "t" + std::to_string(int(loaded->main_window->x)) + "-" +
                                        std::to_string(int(loaded->main_window->y)) +
                                        (loaded->autostart ? "-on" : "-off"));
}

TEST(SettingsFile, KilledWhileSavingNeverLeavesAnUnreadableFile) {
  TempDir dir;
  const auto path = dir.path / "com.velmora.helper" / "shell.json";
  // Large records make each write take long enough to be cut in the middle.
  const ShellSettings a = with(false, std::string(256 * 1024, 'a'), WindowGeometry{1, 2, 1100, 700, false});
  // The two records differ in length, letter, geometry and autostart, so a file holding parts of
  // both equals neither. At about 256 and 300 KiB both stay under the reader's 1 MiB limit.
  const ShellSettings b = with(true, std::string(300 * 1024, 'b'), WindowGeometry{3, 4, 1200, 800, true});
  for (int round = 0; round < 8; ++round) {
    // The child uses the pipe to say that its first write has finished. Without that, a kill in
    // round 0 could come before any file exists, and the read below would have nothing to check.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      bool told = false;
      // The child never leaves this loop; only SIGKILL ends it, so it cannot return into the test
      // runner and run tests a second time. Even rounds write a and odd ones b, so each write
      // replaces a different record.
      for (unsigned i = 0;; ++i) {
        (void)write_settings_file(path, i % 2 ? b : a);
        // Told once, after the first complete write. Later rounds skip it, because the parent
        // reads a single byte and then closes its end.
        if (!told) {
          (void)!::write(ready[1], "r", 1);
          told = true;
        }
      }
    }
    ::close(ready[1]);
    char c;
    // Blocks until the first write is done. The parent has closed its own write end, so if the
    // child dies early the read returns 0 and the test fails at once and does not hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // The delay grows from 5 ms in round 0 to 5 + 7 * 7 = 54 ms in round 7, so the kills fall at
    // different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone before the file is read; kill() only sends the signal.
    // This also reaps the process.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto loaded = parse_settings_strict(read_file(path));
    ASSERT_TRUE(loaded) << "round " << round;
    // Either record is right, since the kill may come before or after a replacement. What may not
    // appear is a partial or mixed one.
    EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round;
  }
}

// ---------------------------------------------------------------- initial geometry

TEST(MainGeometry, FitRule) {
  using Monitors = std::vector<vfw::Monitor>;
  const Monitors hidpi{{"m0", {0, 0}, {1920, 1080}, 1.5}};  // 1280 x 720 logical
  // In logical pixels m0 covers x from 0 to 1920 and m1 from 1920 to 4480. A saved x of 3000
  // therefore lies on m1, while 5000 is on neither.
  const Monitors two{{"m0", {0, 0}, {1920, 1080}, 1.0}, {"m1", {1920, 0}, {2560, 1440}, 1.0}};
  struct Case {
    const char* name;
    std::optional<WindowGeometry> saved;
    // Holds either a list or an error, because a list that cannot be read and an empty list must
    // both lead to the default geometry.
    Result<Monitors> monitors;
    // Empty means that no position is given for the window, which goes together with the default
    // size and no maximizing.
    std::optional<vfw::LogicalPosition> position;
    double width, height;
    bool maximized;
  } cases[] = {
      {"x 100 at scale 1.5 fits, height limited to the monitor", WindowGeometry{100, 100, 1280, 800, false}, hidpi,
       vfw::LogicalPosition{100, 100}, 1280, 720, false},
      {"x 1250 does not fit", WindowGeometry{1250, 100, 1300, 900, true}, hidpi, std::nullopt, 1280, 800, false},
      {"width 800 becomes 1024", WindowGeometry{100, 100, 800, 500, false}, hidpi, vfw::LogicalPosition{100, 100},
       1024, 640, false},
      {"maximized is kept", WindowGeometry{10, 10, 1400, 900, true}, hidpi, vfw::LogicalPosition{10, 10}, 1280, 720,
       true},
      {"left edge: -79 fits", WindowGeometry{-79, 0, 1280, 800, false}, hidpi, vfw::LogicalPosition{-79, 0}, 1280,
       720, false},
      {"left edge: -80 does not", WindowGeometry{-80, 0, 1280, 800, false}, hidpi, std::nullopt, 1280, 800, false},
      {"top edge: -10 fits", WindowGeometry{0, -10, 1280, 800, false}, hidpi, vfw::LogicalPosition{0, -10}, 1280,
       720, false},
      {"top edge: -10.5 does not", WindowGeometry{0, -10.5, 1280, 800, false}, hidpi, std::nullopt, 1280, 800, false},
      {"bottom: 639.9 fits", WindowGeometry{0, 639.9, 1280, 800, false}, hidpi, vfw::LogicalPosition{0, 639.9}, 1280,
       720, false},
      {"bottom: 640 does not", WindowGeometry{0, 640, 1280, 800, false}, hidpi, std::nullopt, 1280, 800, false},
      {"second monitor", WindowGeometry{3000, 500, 1280, 800, false}, two, vfw::LogicalPosition{3000, 500}, 1280,
       800, false},
      {"no monitor there", WindowGeometry{5000, 500, 1280, 800, false}, two, std::nullopt, 1280, 800, false},
      {"monitor list unreadable", WindowGeometry{100, 100, 1300, 900, false}, fail_text("no monitors"),
       std::nullopt, 1280, 800, false},
      {"no monitors", WindowGeometry{100, 100, 1300, 900, false}, Monitors{}, std::nullopt, 1280, 800, false},
      {"nothing saved", std::nullopt, hidpi, std::nullopt, 1280, 800, false},
  };
  for (const auto& c : cases) {
    // The cases pin the limits on the 1280 x 720 logical monitor. x must be above -80, y may go
    // down to -10, and y must stay below 720 - 80 = 640. A position that fits keeps its size,
    // raised to at least 1024 x 640 and cut to the monitor, so 800 x 500 becomes 1024 x 640 and
    // 1400 x 900 becomes 1280 x 720. One that does not fit drops the saved size and the maximized
    // flag too, and the default 1280 x 800 is not cut to the monitor.
    MainGeometry g = fit_main_geometry(c.saved, c.monitors);
    EXPECT_EQ(g.position.has_value(), c.position.has_value()) << c.name;
    // Both must be present before they are read; if only one is, the check above has already
    // reported it.
    if (g.position && c.position) {
      EXPECT_EQ(g.position->x, c.position->x) << c.name;
      EXPECT_EQ(g.position->y, c.position->y) << c.name;
    }
    EXPECT_EQ(g.inner_size.width, c.width) << c.name;
    EXPECT_EQ(g.inner_size.height, c.height) << c.name;
    EXPECT_EQ(g.maximized, c.maximized) << c.name;
  }
}

TEST(MainGeometry, MainWindowIsBuiltAtTheSavedGeometry) {
  // The saved width of 800 lies under the minimum and the height of 900 does not, so the window is
  // built 1024 wide with its height unchanged.
  ShellFixture s({.hidden = false, .settings = with(true, "stable", WindowGeometry{120, 80, 800, 900, true})});
  s.with_window("main", [](auto& w) {
    ASSERT_TRUE(w.build.position);
    EXPECT_EQ(w.build.position->x, 120);
    EXPECT_EQ(w.build.position->y, 80);
    EXPECT_EQ(w.build.inner_size.width, 1024);
    EXPECT_EQ(w.build.inner_size.height, 900);
    EXPECT_TRUE(w.build.maximized);
    // The window's own minimum size equals the lower limits used when fitting a saved size, so a
    // restored window does not start smaller than the user could make it.
    ASSERT_TRUE(w.build.min_inner_size);
    EXPECT_EQ(w.build.min_inner_size->width, 1024);
    EXPECT_EQ(w.build.min_inner_size->height, 640);
  });
}

// ---------------------------------------------------------------- window events

namespace {
// Sets the position and size in physical pixels, and the scale, directly in the headless window's
// state. No event is sent, so a test must call fire() afterwards for the tracking to see the
// change.
void place(ShellFixture& s, int32_t x, int32_t y, uint32_t w, uint32_t h, double scale) {
  s.with_window("main", [&](auto& st) {
    st.position = {x, y};
    st.size = {w, h};
    st.scale = scale;
  });
}
}  // namespace

TEST(WindowEvents, MovesAndResizesAreTrackedInLogicalPixels) {
  ShellFixture s({.hidden = false});
  // At scale 1.5 the physical values are divided: 150 and 300 become 100 and 200, and 1920 x 1200
  // becomes 1280 x 800. The later width of 2100 gives 1400.
  place(s, 150, 300, 1920, 1200, 1.5);
  s.fire("main", WindowEventKind::Moved);
  EXPECT_EQ(s.shell->tracked_geometry.get(), (WindowGeometry{100, 200, 1280, 800, false}));
  place(s, 150, 300, 2100, 1200, 1.5);
  s.fire("main", WindowEventKind::Resized);
  EXPECT_EQ(s.shell->tracked_geometry.get(), (WindowGeometry{100, 200, 1400, 800, false}));
  // Nothing reaches the file until the window is closed.
  EXPECT_FALSE(std::filesystem::exists(s.settings_file()));
  // The local window's moves are not tracked.
  show_local_window_now(s.app, std::nullopt);
  s.with_window("local", [](auto& st) { st.position = {5, 5}; });
  s.fire("local", WindowEventKind::Moved);
  EXPECT_EQ(s.shell->tracked_geometry.get(), (WindowGeometry{100, 200, 1400, 800, false}));
}

TEST(WindowEvents, MovingWhileMaximizedKeepsTheNormalBounds) {
  ShellFixture s({.hidden = false});
  place(s, 40, 50, 1300, 850, 1.0);
  s.fire("main", WindowEventKind::Moved);
  // Imitates maximizing: the window now fills the screen from 0, 0. Only the maximized flag may
  // change in the tracked record, because 40, 50 and 1300 x 850 are the bounds to return to when
  // it is restored.
  s.with_window("main", [](auto& st) {
    st.maximized = true;
    st.position = {0, 0};
    st.size = {1920, 1080};
  });
  s.fire("main", WindowEventKind::Moved);
  s.fire("main", WindowEventKind::Resized);
  EXPECT_EQ(s.shell->tracked_geometry.get(), (WindowGeometry{40, 50, 1300, 850, true}));
  // Restored: the next move tracks normal bounds again.
  s.with_window("main", [](auto& st) {
    st.maximized = false;
    st.position = {60, 70};
    st.size = {1300, 850};
  });
  s.fire("main", WindowEventKind::Moved);
  EXPECT_EQ(s.shell->tracked_geometry.get(), (WindowGeometry{60, 70, 1300, 850, false}));
}

// Without earlier normal bounds there is nothing to attach the maximized flag to, and the
// screen-filling size must not be recorded as the normal one.
TEST(WindowEvents, MaximizedWithoutTrackedGeometryStaysNone) {
  ShellFixture s({.hidden = false});
  s.with_window("main", [](auto& st) { st.maximized = true; });
  s.fire("main", WindowEventKind::Resized);
  EXPECT_FALSE(s.shell->tracked_geometry.get());
}

TEST(WindowEvents, MinimizedHiddenOrUnreadableLeavesTrackingAlone) {
  struct Case {
    const char* name;
    // The setups are generic lambdas; this signature fixes their parameter to the headless window
    // state.
    std::function<void(vfw::headless::HeadlessWindowState&)> setup;
    bool tracked;
  } cases[] = {
      {"minimized", [](auto& st) { st.minimized = true; }, false},
      {"hidden", [](auto& st) { st.visible = false; }, false},
      {"visibility unreadable", [](auto& st) { st.fail_visibility = true; }, false},
      {"position unreadable", [](auto& st) { st.fail_position = true; }, false},
      {"size unreadable", [](auto& st) { st.fail_size = true; }, false},
      {"minimized state unreadable: goes on", [](auto& st) { st.fail_minimized = true; }, true},
      {"maximized state unreadable: not maximized", [](auto& st) { st.fail_maximized = true; st.maximized = true; },
       true},
  };
  for (const auto& c : cases) {
    ShellFixture s({.hidden = false});
    // A known geometry is tracked first, so that "left alone" can be told apart from "cleared" and
    // from "never tracked".
    place(s, 10, 20, 1300, 850, 1.0);
    s.fire("main", WindowEventKind::Moved);
    const WindowGeometry before{10, 20, 1300, 850, false};
    ASSERT_EQ(s.shell->tracked_geometry.get(), before) << c.name;
    place(s, 500, 600, 1500, 950, 1.0);
    // The state is applied after the new bounds and before the events, so the events see both.
    // Ignored events keep 10, 20; followed ones give 500, 600.
    s.with_window("main", c.setup);
    s.fire("main", WindowEventKind::Moved);
    s.fire("main", WindowEventKind::Resized);
    // The last case sets maximized to true but makes reading it fail. The result must be the new
    // bounds with the flag off, so an unreadable flag counts as not maximized.
    if (c.tracked) {
      EXPECT_EQ(s.shell->tracked_geometry.get(), (WindowGeometry{500, 600, 1500, 950, false})) << c.name;
    } else {
      EXPECT_EQ(s.shell->tracked_geometry.get(), before) << c.name;
    }
  }
}

TEST(WindowEvents, UnreadableOrBrokenScaleCountsAsOne) {
  // Dividing by these would give NaN, infinite or negative geometry. They count as 1, so the
  // physical numbers are taken over unchanged.
  for (double scale : {std::numeric_limits<double>::quiet_NaN(), 0.0, -2.0}) {
    ShellFixture s({.hidden = false});
    place(s, 10, 20, 1300, 850, scale);
    s.fire("main", WindowEventKind::Moved);
    EXPECT_EQ(s.shell->tracked_geometry.get(), (WindowGeometry{10, 20, 1300, 850, false})) << scale;
  }
  ShellFixture s({.hidden = false});
  // The scale is 2.0 so that a wrong result shows: if it were used, the record would be 5, 10, 650
  // x 425.
  place(s, 10, 20, 1300, 850, 2.0);
  s.with_window("main", [](auto& st) { st.fail_scale = true; });
  s.fire("main", WindowEventKind::Moved);
  EXPECT_EQ(s.shell->tracked_geometry.get(), (WindowGeometry{10, 20, 1300, 850, false}));
}

TEST(WindowEvents, ClosingHidesAndSavesTheGeometryAtMostOnce) {
  ShellFixture s({.hidden = false});
  place(s, 100, 100, 1280, 800, 1.0);
  s.fire("main", WindowEventKind::Moved);
  EXPECT_TRUE(s.fire("main", WindowEventKind::CloseRequested));  // the close is refused
  s.with_window("main", [](auto& st) { EXPECT_FALSE(st.visible); });
  ASSERT_TRUE(std::filesystem::exists(s.settings_file()));
  const WindowGeometry g{100, 100, 1280, 800, false};
  // Both the file and the in-memory settings must take over the tracked geometry; the other fields
  // keep their defaults.
  EXPECT_EQ(load_settings(), with(true, "stable", g));
  EXPECT_EQ(s.state->settings.get().main_window, g);

  // A second close with no move in between writes nothing.
  std::filesystem::remove(s.settings_file());
  // The close hid the window, so it is shown again before the second close. The file was removed
  // first, so its absence afterwards proves that nothing was written.
  show_main_window(*s.app);
  EXPECT_TRUE(s.fire("main", WindowEventKind::CloseRequested));
  EXPECT_FALSE(std::filesystem::exists(s.settings_file()));

  // After a move it writes again.
  show_main_window(*s.app);
  // A changed position makes the geometry worth saving again, and x = 200 tells this write from
  // the first one.
  place(s, 200, 100, 1280, 800, 1.0);
  s.fire("main", WindowEventKind::Moved);
  EXPECT_TRUE(s.fire("main", WindowEventKind::CloseRequested));
  EXPECT_EQ(load_settings().main_window, (WindowGeometry{200, 100, 1280, 800, false}));
}

TEST(WindowEvents, ClosingWithoutTrackedGeometryWritesNothing) {
  // The fixture starts without a saved geometry and no move is fired, so the close has nothing to
  // store. It must still hide the window.
  ShellFixture s({.hidden = false});
  EXPECT_TRUE(s.fire("main", WindowEventKind::CloseRequested));
  s.with_window("main", [](auto& st) { EXPECT_FALSE(st.visible); });
  EXPECT_FALSE(std::filesystem::exists(s.settings_file()));
}

TEST(WindowEvents, ClosingTheLocalWindowOnlyHidesIt) {
  ShellFixture s({.hidden = false});
  place(s, 100, 100, 1280, 800, 1.0);
  // Gives the main window a tracked geometry that has not been saved yet, so a save wrongly
  // triggered by closing the local window would leave a file behind.
  s.fire("main", WindowEventKind::Moved);
  show_local_window_now(s.app, std::nullopt);
  s.with_window("local", [](auto& st) { EXPECT_TRUE(st.visible); });
  EXPECT_TRUE(s.fire("local", WindowEventKind::CloseRequested));
  s.with_window("local", [](auto& st) { EXPECT_FALSE(st.visible); });
  EXPECT_FALSE(std::filesystem::exists(s.settings_file()));
  // The window still exists after the close and can be shown again.
  EXPECT_TRUE(s.app->get_window("local"));
}

TEST(WindowEvents, FocusTakesTheLastNotificationRecord) {
  using Kind = LastNotification::Kind;
  // Taken once, so that the ages in the table are relative to the same moment.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::optional<LastNotification> record;
  } cases[] = {
      {"none", std::nullopt},
      {"plain", LastNotification{Kind::Plain, std::nullopt, now}},
      {"recent routed", LastNotification{Kind::Routed, std::string("/contents"), now - std::chrono::seconds(5)}},
      {"routed without a route", LastNotification{Kind::Routed, std::nullopt, now}},
      {"old routed", LastNotification{Kind::Routed, std::string("/x"), now - std::chrono::seconds(121)}},
      {"routed from the future", LastNotification{Kind::Routed, std::string("/x"), now + std::chrono::hours(1)}},
  };
  ShellFixture s({.hidden = false});
  for (const auto& c : cases) {
    // The record is a value shared by the whole process, so each case sets its own and does not
    // depend on what the previous one left.
    process_values().last_notification.set(c.record);
    s.fire("main", WindowEventKind::Unfocused);
    EXPECT_EQ(process_values().last_notification.get().has_value(), c.record.has_value()) << c.name;
    // Focus clears the record whatever its kind, age or route, even one dated in the future;
    // losing focus, just before, must not.
    s.fire("main", WindowEventKind::Focused);
    EXPECT_FALSE(process_values().last_notification.get()) << c.name;
  }
  // Focus on the local window leaves the record alone.
  show_local_window_now(s.app, std::nullopt);
  process_values().last_notification.set(LastNotification{Kind::Routed, std::string("/x"), now});
  s.fire("local", WindowEventKind::Focused);
  EXPECT_TRUE(process_values().last_notification.get());
  // Cleared by hand, because the local window's focus left it set and later tests share it.
  process_values().last_notification.set(std::nullopt);
}

// ---------------------------------------------------------------- set-up

namespace {

struct FirstInstance : vfw::SingleInstance {
  // Answers true without taking any lock, so a program already running on the machine cannot stop
  // the set-up. The callback is dropped, so no second start is ever passed on.
  Result<bool> acquire(const std::vector<std::string>&, const std::string&,
                       std::function<void(std::vector<std::string>, std::string)>) override {
    return true;
  }
};

// Runs the real set-up with shell.json holding `file`; `monitors` is what the desktop reports.
struct SetUpRun {
  // Members are destroyed in reverse order, so the two folders declared first outlive the app and
  // the harness that use them.
  RoamingFolder roaming;
  TempDir logs;
  vfw::AppHandle app;
  std::unique_ptr<vfw::headless::HeadlessHarness> harness;

  // No value for `monitors` makes the backend's monitor list unreadable, which differs from an
  // empty list. The file is written first because set-up reads it while the app is being built.
  SetUpRun(const std::string& file, std::optional<std::vector<vfw::Monitor>> monitors) {
    write_file(roaming.settings_file(), file);
    SetupEnv env;
    env.console_url = kTestConsole;
    env.resolve_log_dir = [d = logs.path]() -> Result<std::string> { return d.string(); };
    // An external core address: set-up starts no core process.
    env.getenv = [](const std::string& k) -> std::optional<std::string> {
      // All other variables read as unset, so the environment of the machine running the tests
      // cannot change the outcome.
      if (k == "VMR_CORE_URL") return std::string("http://127.0.0.1:9");
      return std::nullopt;
    };
    ShellPlatform platform;
    // `monitors` is captured by value, so the factory does not depend on the constructor's
    // parameter still being alive when it is called.
    platform.make_backend = [monitors] {
      auto b = std::make_unique<vfw::headless::HeadlessBackend>();
      b->set_monitors(monitors);
      return b;
    };
    platform.make_facilities = [] {
      auto f = vfw::headless::make_recording_facilities();
      f.single_instance = std::make_shared<FirstInstance>();
      return f;
    };
    auto built = build_shell_app({"/usr/bin/velmora-helper", "--hidden"}, platform, env);
    EXPECT_TRUE(built);
    app = *built;
    harness = std::make_unique<vfw::headless::HeadlessHarness>(app);
    harness->wait_ready();
  }
  // The harness goes first, while the app and the folders still exist.
  ~SetUpRun() { harness.reset(); }
};

}  // namespace

TEST(SetUpSettings, LoadsShellJsonAndPlacesTheMainWindow) {
  const std::string file =
      R"({"autostart": false, "update_channel": "beta", "main_window": {"x": 300, "y": 200, "width": 1500, "height": 600, "maximized": true}})";
  // At scale 1 the position 300, 200 lies well inside 2560 x 1440, so it is kept together with the
  // maximized flag.
  SetUpRun run(file, std::vector<vfw::Monitor>{{"m", {0, 0}, {2560, 1440}, 1.0}});
  auto state = run.app->find_managed_state<AppState>();
  auto shell = run.app->find_managed_state<Shell>();
  ASSERT_TRUE(state && shell);
  const WindowGeometry g{300, 200, 1500, 600, true};
  EXPECT_EQ(state->settings.get(), with(false, "beta", g));
  // The tracked geometry is the saved one as it was read, with height 600. Only the window itself
  // is built with the height raised to 640, so the limits of fitting are not written back into the
  // record.
  EXPECT_EQ(shell->tracked_geometry.get(), g);
  auto w = run.harness->backend().window("main");
  ASSERT_TRUE(w);
  // The window's state is read on the UI thread through the harness.
  run.harness->on_ui([&] {
    ASSERT_TRUE(w->state().build.position);
    EXPECT_EQ(w->state().build.position->x, 300);
    EXPECT_EQ(w->state().build.position->y, 200);
    EXPECT_EQ(w->state().build.inner_size.width, 1500);
    EXPECT_EQ(w->state().build.inner_size.height, 640);
    EXPECT_TRUE(w->state().build.maximized);
  });
  // The window-event handler is the one set-up registered: closing hides the window.
  vfw::WindowEvent close{vfw::WindowEventKind::CloseRequested};
  EXPECT_TRUE(run.harness->fire("main", close));
}

TEST(SetUpSettings, UnreadableMonitorListGivesTheDefaultGeometry) {
  const std::string file = R"({"main_window": {"x": 300, "y": 200, "width": 1500, "height": 900}})";
  SetUpRun run(file, std::nullopt);
  auto w = run.harness->backend().window("main");
  ASSERT_TRUE(w);
  run.harness->on_ui([&] {
    // Without a monitor list the position cannot be checked, so even a plausible one is dropped
    // along with the saved 1500 x 900.
    EXPECT_FALSE(w->state().build.position);
    EXPECT_EQ(w->state().build.inner_size.width, 1280);
    EXPECT_EQ(w->state().build.inner_size.height, 800);
    EXPECT_FALSE(w->state().build.maximized);
  });
  // The saved geometry is still the tracked one: it is kept for the next start.
  EXPECT_EQ(run.app->find_managed_state<Shell>()->tracked_geometry.get(), (WindowGeometry{300, 200, 1500, 900, false}));
}

TEST(SetUpSettings, BrokenFileGivesDefaults) {
  // The repeated key makes the whole file invalid although both values agree, so autostart comes
  // back as the default true.
  SetUpRun run(R"({"autostart": false, "autostart": false})", std::vector<vfw::Monitor>{{"m", {0, 0}, {1920, 1080}, 1.0}});
  EXPECT_EQ(run.app->find_managed_state<AppState>()->settings.get(), default_settings());
  EXPECT_FALSE(run.app->find_managed_state<Shell>()->tracked_geometry.get());
}
