// Log-on start on freedesktop autostart entries, on a fresh temporary home: the start-up check,
// the facility's enable/disable/enabled, set_autostart, ShellInfo, and entries as the system and
// desktop settings leave them (switched off, other encodings, no Exec, unreadable).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "autostart/log_on_start.hpp"
#include "framework/xdg_autostart.hpp"
#include "platform/autostart_entries.hpp"

namespace fs = std::filesystem;
using vmr::platform::AutostartRoot;
using vmr::platform::LinuxAutostartEntries;

namespace {

// Bytes are read unchanged, so comparisons are exact down to line ends and encoding. A file that
// cannot be opened gives an empty string, the same as an empty file, so existence is checked
// separately where it matters.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a command line through the shell; answers its exit status and output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int st = pclose(f);
  // A command killed by a signal has no exit status and answers -1. A tool the shell cannot find
  // exits with 127, so it too fails a comparison with 0.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A fresh home: HOME, XDG_CONFIG_HOME and two machine folders in XDG_CONFIG_DIRS.
class LogOnStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vmr-autostart-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    root_ = mkdtemp(tmpl.data());
    home_ = root_ / "home";
    config_ = home_ / ".config";
    machine1_ = root_ / "etc1";
    machine2_ = root_ / "etc2";
    fs::create_directories(home_);
    // The search must skip the relative folder in the middle and carry on, or entries in the
    // second machine folder would never be found. Neither .config nor the machine folders exist
    // yet; whoever writes an entry has to create them.
    env_ = {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", config_.string()},
            {"XDG_CONFIG_DIRS", machine1_.string() + ":relative/ignored:" + machine2_.string()}};
    make();
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken all rights from the autostart folder, and remove_all could not list it
    // then. The body runs on a folder before the iterator descends into it, so the rights are back
    // in time.
    for (auto& p : fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec))
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(config_ / "autostart", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  // The environment is copied into the lookup function, so a test that changes env_ or program_
  // calls this again to rebuild both objects on the new values.
  void make() {
    auto env = env_;
    entries_ = std::make_shared<LinuxAutostartEntries>([env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      // An unset variable and one set to empty text stay distinct: the first answers nothing, the
      // second an empty string.
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    facility_ = std::make_unique<vfw::XdgAutostart>(entries_, "Velmora", program_, std::vector<std::string>{"--hidden"});
  }
  std::vector<std::string> reconcile() {
    std::vector<std::string> lines;
    vmr::reconcile_log_on_start(*entries_, *facility_, "Velmora",
                                [&](std::string_view l) { lines.emplace_back(l); });
    return lines;
  }
  fs::path user_entry() const { return config_ / "autostart" / "Velmora.desktop"; }
  fs::path machine_entry(int n) const { return (n == 1 ? machine1_ : machine2_) / "autostart" / "Velmora.desktop"; }

  fs::path root_, home_, config_, machine1_, machine2_;
  // The blank in the path makes quotes necessary on the Exec line. No file is created here; the
  // launch test replaces the path with one that holds a real script.
  fs::path program_ = "/opt/Velmora Desktop/velmora-helper";
  std::map<std::string, std::string> env_;
  std::shared_ptr<LinuxAutostartEntries> entries_;
  std::unique_ptr<vfw::XdgAutostart> facility_;
};

const std::string kRestored = std::string(vmr::kLogOnRestored);

TEST_F(LogOnStart, MissingEntryIsWrittenOnceWithTheRestoredLine) {
  EXPECT_EQ(reconcile(), std::vector<std::string>{kRestored});
  ASSERT_TRUE(fs::is_regular_file(user_entry()));
  const std::string text = read_all(user_entry());
  // The line breaks at both ends pin a whole line: Exec starts it and --hidden is the last
  // argument.
  EXPECT_NE(text.find("\nExec=\"/opt/Velmora Desktop/velmora-helper\" --hidden\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;

  auto [code, out] = run("desktop-file-validate " + shell_quote(user_entry().string()));
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;

  // The next start finds it and says nothing.
  EXPECT_TRUE(reconcile().empty());
  EXPECT_EQ(read_all(user_entry()), text);
  auto on = facility_->is_enabled();
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
}

struct PresentCase {
  const char* what;
  bool user;  // else in the second machine folder
  std::string text;
};

class LogOnStartPresent : public LogOnStart, public ::testing::WithParamInterface<PresentCase> {};

// An entry in either root, switched off or not, in any shape: nothing written, nothing printed.
TEST_P(LogOnStartPresent, NothingWrittenNothingPrinted) {
  const auto& c = GetParam();
  // The machine case uses the second folder while the first does not exist, so the check has to
  // look beyond the first.
  const fs::path where = c.user ? user_entry() : machine_entry(2);
  write_all(where, c.text);
  EXPECT_TRUE(reconcile().empty()) << c.what;
  EXPECT_EQ(read_all(where), c.text) << c.what;
  if (!c.user) {
    EXPECT_FALSE(fs::exists(user_entry())) << c.what;
  }
}

// Exec names a program other than program_, so a check that rewrote the path would change the
// file. The text ends inside the main group with a line break, which lets a case append further
// keys to that group.
const std::string kPlain = "[Desktop Entry]\nType=Application\nName=Velmora\nExec=/other/path --hidden\n";

// The UTF-16 text has an explicit length because a plain literal would end at its first zero byte.
// Tests are named by index since GoogleTest names cannot hold the blanks and signs of the
// descriptions.
INSTANTIATE_TEST_SUITE_P(
    Table, LogOnStartPresent,
    ::testing::Values(
        PresentCase{"user entry pointing at another program", true, kPlain},
        PresentCase{"user entry with Hidden=true", true, kPlain + "Hidden=true\n"},
        PresentCase{"user entry with X-GNOME-Autostart-enabled=false", true, kPlain + "X-GNOME-Autostart-enabled=false\n"},
        PresentCase{"user entry without Exec", true, "[Desktop Entry]\nType=Application\nName=Velmora\n"},
        PresentCase{"empty user entry", true, ""},
        PresentCase{"user entry in UTF-16", true, std::string("\xff\xfe[\0D\0e\0s\0k\0", 10)},
        PresentCase{"user entry in Latin-1", true, "[Desktop Entry]\nName=Velm\xf6ra\nHidden=true\n"},
        PresentCase{"machine entry", false, kPlain},
        PresentCase{"machine entry with Hidden=true", false, kPlain + "Hidden=true\n"}),
    [](const ::testing::TestParamInfo<PresentCase>& info) { return "case" + std::to_string(info.index); });

struct OffCase {
  const char* what;
  std::string text;
  bool off;
};

class SwitchedOff : public ::testing::TestWithParam<OffCase> {};

TEST_P(SwitchedOff, ReadsTheMarks) {
  EXPECT_EQ(vmr::platform::autostart_switched_off(GetParam().text), GetParam().off) << GetParam().what;
}

// Marks count inside the [Desktop Entry] group alone, so the same line before it or under an
// action group leaves the entry on. The X-GNOME-Autostart-enabled=false case lacks a final line
// break and covers a mark on an unterminated last line. The UTF-16 text is 28 characters of two
// bytes each, hence the length 56.
INSTANTIATE_TEST_SUITE_P(
    Table, SwitchedOff,
    ::testing::Values(
        OffCase{"plain", kPlain, false},
        OffCase{"Hidden=true", kPlain + "Hidden=true\n", true},
        OffCase{"Hidden=false", kPlain + "Hidden=false\n", false},
        OffCase{"X-GNOME-Autostart-enabled=false", kPlain + "X-GNOME-Autostart-enabled=false", true},
        OffCase{"X-GNOME-Autostart-enabled=true", kPlain + "X-GNOME-Autostart-enabled=true\n", false},
        OffCase{"CRLF lines and spaces around =", "[Desktop Entry]\r\nHidden = true\r\n", true},
        OffCase{"UTF-8 byte-order mark", "\xEF\xBB\xBF[Desktop Entry]\nHidden=true\n", true},
        OffCase{"Latin-1 elsewhere in the file", "[Desktop Entry]\nName=Velm\xf6ra\nHidden=true\n", true},
        OffCase{"in another group only", kPlain + "[Desktop Action x]\nHidden=true\n", false},
        OffCase{"before any group", "Hidden=true\n" + kPlain, false},
        OffCase{"commented out", kPlain + "#Hidden=true\n", false},
        OffCase{"UTF-16 text is not understood", std::string("[\0D\0e\0s\0k\0t\0o\0p\0 \0E\0n\0t\0r\0y\0]\0\n\0H\0i\0d\0d\0e\0n\0=\0t\0r\0u\0e\0\n\0", 56), false},
        OffCase{"empty", "", false}),
    [](const ::testing::TestParamInfo<OffCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(LogOnStart, MachineEntriesAreReadFromTheFirstFolderThatHoldsOne) {
  write_all(machine_entry(2), kPlain);
  auto e = entries_->read(AutostartRoot::Machine, "Velmora");
  ASSERT_TRUE(e);
  // The answer has two layers: the outer one says whether reading worked, the inner one whether an
  // entry was found.
  ASSERT_TRUE(*e);
  EXPECT_EQ(**e, kPlain);
  // The earlier folder now wins, although the entry in the second is still there.
  write_all(machine_entry(1), kPlain + "Hidden=true\n");
  e = entries_->read(AutostartRoot::Machine, "Velmora");
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, kPlain + "Hidden=true\n");
  // A machine entry switched off keeps the check from writing one for the user.
  EXPECT_TRUE(reconcile().empty());
  EXPECT_FALSE(fs::exists(user_entry()));
}

TEST_F(LogOnStart, DefaultFoldersFollowTheXdgRules) {
  // A relative XDG_CONFIG_HOME gives way to .config under HOME, and an empty XDG_CONFIG_DIRS
  // counts as unset, which leads to /etc/xdg.
  env_ = {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", "relative"}, {"XDG_CONFIG_DIRS", ""}};
  make();
  auto user = entries_->folders(AutostartRoot::User);
  auto machine = entries_->folders(AutostartRoot::Machine);
  ASSERT_TRUE(user && machine);
  EXPECT_EQ(*user, std::vector<fs::path>{home_ / ".config" / "autostart"});
  EXPECT_EQ(*machine, std::vector<fs::path>{"/etc/xdg/autostart"});
  // With neither HOME nor XDG_CONFIG_HOME there is no user folder to name, so the call fails
  // instead of guessing one.
  env_ = {};
  make();
  EXPECT_FALSE(entries_->folders(AutostartRoot::User));
}

struct UnreadableCase {
  const char* what;
  bool needs_non_root;
  std::function<void(const fs::path& folder, const fs::path& entry)> make;
};

class LogOnStartUnreadable : public LogOnStart, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(LogOnStartUnreadable, OneCheckFailedLineAndNothingWritten) {
  const auto& c = GetParam();
  // Root is not held back by permission bits, so the folder would still be readable and the
  // expected failure would not arise.
  if (c.needs_non_root && geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  const fs::path folder = config_ / "autostart";
  fs::create_directories(folder);
  c.make(folder, user_entry());
  auto lines = reconcile();
  ASSERT_EQ(lines.size(), 1u) << c.what;
  EXPECT_TRUE(lines[0].starts_with("开机启动：核对失败（")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("），下次启动再试")) << lines[0];
  EXPECT_NE(lines[0].find("os error"), std::string::npos) << "the system's text: " << lines[0];
  // The rights must return before the lookup below: inside a closed folder the lookup itself fails
  // and would answer false whatever is there. The error code overload lets the link loop answer
  // false as well, where the other overload would throw.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  std::error_code ec;
  EXPECT_FALSE(fs::is_regular_file(user_entry(), ec)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogOnStartUnreadable,
    ::testing::Values(
        UnreadableCase{"folder without read rights", true,
                       [](const fs::path& folder, const fs::path&) { fs::permissions(folder, fs::perms::none); }},
        UnreadableCase{"entry that is a folder", false,
                       [](const fs::path&, const fs::path& entry) { fs::create_directory(entry); }},
        UnreadableCase{"entry that is a link loop", false,
                       [](const fs::path&, const fs::path& entry) { fs::create_symlink(entry, entry); }}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(LogOnStart, AFailedWriteIsOneCheckFailedLine) {
  // With a plain file in the folder's place, no path below it can be opened or created. The
  // problem must come out as one line, not as an exception or as a line for each step.
  write_all(config_ / "autostart", "a file where the folder should be");
  auto lines = reconcile();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("开机启动：核对失败（")) << lines[0];
}

TEST_F(LogOnStart, EnableDisableAndMachineWideEntries) {
  ASSERT_TRUE(facility_->enable());
  EXPECT_TRUE(*facility_->is_enabled());
  ASSERT_TRUE(facility_->disable());
  EXPECT_FALSE(fs::exists(user_entry()));
  EXPECT_FALSE(*facility_->is_enabled());
  ASSERT_TRUE(facility_->disable()) << "disabling twice is no failure";

  // A machine-wide entry is switched off for this user by a hidden user entry.
  write_all(machine_entry(1), kPlain);
  EXPECT_TRUE(*facility_->is_enabled());
  // Removing the user entry would not be enough here, because the machine's entry would still
  // start the program. Disabling therefore leaves a user file that carries the off mark, where the
  // earlier call left no file at all.
  ASSERT_TRUE(facility_->disable());
  EXPECT_FALSE(*facility_->is_enabled());
  EXPECT_TRUE(vmr::platform::autostart_switched_off(read_all(user_entry())));
  EXPECT_EQ(read_all(machine_entry(1)), kPlain) << "the machine's entry is left alone";
  auto [code, out] = run("desktop-file-validate " + shell_quote(user_entry().string()));
  EXPECT_EQ(code, 0) << out;
  // Enabling has to undo that mark, although the machine's entry alone would already count as
  // enabled.
  ASSERT_TRUE(facility_->enable());
  EXPECT_TRUE(*facility_->is_enabled());
}

TEST_F(LogOnStart, SetAutostartRoundTripAndShellInfo) {
  std::vector<bool> stored;
  auto store = [&](bool v) { stored.push_back(v); };
  auto off = vmr::set_autostart(false, store, facility_.get());
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_EQ(vmr::to_json(vmr::make_shell_info("0.3.6", facility_.get(), "beta")).dump(),
            R"({"version":"0.3.6","os":"linux","autostart":false,"update_channel":"beta"})");
  auto on = vmr::set_autostart(true, store, facility_.get());
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  EXPECT_TRUE(vmr::make_shell_info("0.3.6", facility_.get(), "stable").autostart);
  // The setting is stored exactly once per call, in call order.
  EXPECT_EQ(stored, (std::vector<bool>{false, true}));
}

TEST_F(LogOnStart, SetAutostartRefusedByTheSystem) {
  write_all(config_ / "autostart", "a file where the folder should be");
  bool stored = false;
  auto r = vmr::set_autostart(true, [&](bool v) { stored = v; }, facility_.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "没能修改开机启动设置");
  EXPECT_TRUE(stored) << "the setting keeps the new value";
  EXPECT_FALSE(vmr::make_shell_info("0.3.6", facility_.get(), "stable").autostart);
  // No facility at all: the same answer, and shell_info says off.
  EXPECT_FALSE(vmr::set_autostart(true, {}, nullptr));
  EXPECT_FALSE(vmr::make_shell_info("0.3.6", nullptr, "stable").autostart);
}

struct ExecCase {
  std::string arg;
  std::string want;  // as written in the file
};

class ExecArgument : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecArgument, QuotedAndEscaped) {
  auto q = vmr::platform::desktop_exec_argument(GetParam().arg);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(*q, GetParam().want);
}

// Two rounds of escaping add up. Quoting puts a backslash before a double quote, dollar sign,
// backtick or backslash, then the file format doubles the backslashes: one backslash in a\b
// becomes two, then four. A percent sign is doubled instead, since Exec uses it for field codes.
// Blanks and non-ASCII text need the outer quotes alone.
INSTANTIATE_TEST_SUITE_P(Table, ExecArgument,
                         ::testing::Values(ExecCase{"/usr/bin/velmora", R"("/usr/bin/velmora")"},
                                           ExecCase{"/opt/a b/x", R"("/opt/a b/x")"},
                                           ExecCase{"/o/\"q\"", R"("/o/\\"q\\"")"},
                                           ExecCase{"/o/$HOME`x`", R"("/o/\\$HOME\\`x\\`")"},
                                           ExecCase{"/o/a\\b", R"("/o/a\\\\b")"},
                                           ExecCase{"/o/100%", R"("/o/100%%")"},
                                           ExecCase{"/o/文件", R"("/o/文件")"}));

// A line break would end the Exec line early, and a lone 0xff byte is not UTF-8. The third call is
// refused for its program path, which is not absolute.
TEST(ExecArgumentRefused, TextAnExecLineCannotCarry) {
  EXPECT_FALSE(vmr::platform::desktop_exec_argument("/o/a\nb"));
  EXPECT_FALSE(vmr::platform::desktop_exec_argument("/o/\xff"));
  EXPECT_FALSE(vmr::platform::autostart_entry_text("Velmora", "relative/path", {"--hidden"}));
}

// The written entry, launched the way a desktop session launches it (GIO), starts the program
// at its odd path with "--hidden".
TEST_F(LogOnStart, TheEntryStartsTheProgramHidden) {
  // (No "%" here: GLib looks the program up before it expands "%%", so it cannot start such a
  // path at all; the quoting of "%" is checked in the table above.)
  const fs::path dir = root_ / "odd $dir \"q\" `x` a\\b 文件";
  fs::create_directories(dir);
  program_ = dir / "velmora-helper";
  const fs::path out = root_ / "launched.txt";
  // The script writes its own path and its arguments one per line, first to a .part file and then
  // renamed. The rename makes the result appear complete, so the waiting loop cannot read half of
  // it.
  write_all(program_, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + shell_quote(out.string() + ".part") + " && mv " +
                          shell_quote(out.string() + ".part") + " " + shell_quote(out.string()) + "\n");
  fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // The facility from SetUp still has the old program path, so it is rebuilt before the entry is
  // written.
  make();
  ASSERT_TRUE(facility_->enable());
  auto [vcode, vout] = run("desktop-file-validate " + shell_quote(user_entry().string()));
  EXPECT_EQ(vcode, 0) << vout;

  auto [code, text] = run("gio launch " + shell_quote(user_entry().string()));
  ASSERT_EQ(code, 0) << text;
  // A successful launch does not mean the script has finished, so the test polls for its result,
  // for at most 20 seconds on a clock that ignores time changes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(out)) << "the program was not started";
  // The exact match also rules out extra arguments and a path split at its blanks.
  EXPECT_EQ(read_all(out), program_.string() + "\n--hidden\n");
}

}  // namespace
