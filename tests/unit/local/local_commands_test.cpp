// reveal_file: which paths it reveals, what it answers when the file manager cannot be opened,
// and that only the local window may call it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "support/ipc_test_support.hpp"

using namespace ipc_test;
using vfw::Json;

namespace {

// Owns a fresh folder for one test and deletes it with its contents at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "reveal-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a string it may
    // change.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code the removal does not throw a filesystem error out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Creates the file as well as naming it. The stream is a temporary, so the file is closed before
  // the path is returned.
  std::string file(const std::string& name) {
    std::ofstream(path / name) << "PK";
    return (path / name).string();
  }
};

}  // namespace

TEST(RevealFile, RevealsOnlyExistingZipFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir.path / "x.zip");
  struct Case {
    std::string path;
    bool revealed;
  };
  // Rows are built in order, so the trailing-slash row refers to a file that the first row has
  // already created. The ending is matched by case, and ".zip" counts as a name without an
  // extension. "x.zip" is a folder, so a fitting name is not enough.
  std::vector<Case> cases = {
      {dir.file("diagnostics.zip"), true},
      {dir.file("archive.tar.zip"), true},
      {dir.file("upper.ZIP"), false},
      {dir.file("mixed.Zip"), false},
      {(dir.path / "x.zip").string(), false},
      {(dir.path / "missing.zip").string(), false},
      {dir.file("noext"), false},
      {dir.file("report.zip.txt"), false},
      {dir.file("report.zipx"), false},
      {dir.file(".zip"), false},
      {(dir.path / "diagnostics.zip" / "").string(), false},
      {"", false},
  };
  auto app = make_app(vmr::dispatch_command);
  auto opener = std::dynamic_pointer_cast<vfw::headless::RecordingOpener>(app->facilities().impls.opener);
  ASSERT_TRUE(opener);
  {
    vfw::headless::HeadlessHarness h(app);
    for (const auto& c : cases) {
      auto r = h.invoke("local", kLocalPage, "reveal_file", Json{{"path", c.path}}.dump());
      if (c.revealed) {
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(body_json(r), Json()) << c.path;
      } else {
        EXPECT_EQ(r.status, 400) << c.path;
        EXPECT_EQ(body_json(r), Json("找不到这个文件")) << c.path;
      }
    }
    // When the file manager cannot be opened.
    {
      std::lock_guard lk(opener->mu);
      opener->fail = true;
    }
    // The path is the one that succeeded above, so only the opener's failure can explain the
    // different answer.
    auto r = h.invoke("local", kLocalPage, "reveal_file", Json{{"path", cases[0].path}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_json(r), Json("没能打开所在文件夹"));
  }
  std::vector<std::filesystem::path> want = {cases[0].path, cases[1].path};
  // The exact list also shows that neither the refused paths nor the failed attempt were recorded.
  EXPECT_EQ(opener->revealed, want);
  wait_sole_owner(app);
}

TEST(RevealFile, OnlyTheLocalWindowMayCallIt) {
  TempDir dir;
  std::string zip = dir.file("d.zip");
  auto app = make_app(vmr::dispatch_command);
  {
    vfw::headless::HeadlessHarness h(app);
    for (const std::string& page : {kShellPage, console_page()}) {
      auto r = h.invoke("main", page, "reveal_file", Json{{"path", zip}}.dump());
      // The file exists and would be revealed for the local window, so the 403 comes from the
      // access rule and not from the path check, which answers 400.
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(body_json(r), Json("Command reveal_file not allowed by ACL"));
    }
  }
  auto opener = std::dynamic_pointer_cast<vfw::headless::RecordingOpener>(app->facilities().impls.opener);
  EXPECT_TRUE(opener->revealed.empty());
  wait_sole_owner(app);
}
