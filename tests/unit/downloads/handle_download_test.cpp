// The main window's download hook: a started download gets a free path in the Downloads folder
// and a record; its end forgets the record and notifies with the saved file's name.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "downloads/handle_download.hpp"
#include "platform/fake/known_folders.hpp"

namespace fs = std::filesystem;
using vmr::platform::FakeKnownFolders;
using Kind = vfw::DownloadEvent::Kind;

namespace {

// Keeps the state that handle_download works on: the folders, the downloads in progress and the
// notices sent. One Hook serves a whole test, so a start and its finish share the same records.
struct Hook {
  fs::path dir;
  FakeKnownFolders folders;
  vmr::DownloadsInProgress downloads;
  std::vector<std::string> notified;

  Hook() {
    std::string tmpl = (fs::temp_directory_path() / "vmr-hook-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    // Only the path is set. The folder is not created here, so a test that needs files in it must
    // make it first.
    folders.set(FakeKnownFolders::Folder::downloads, dir / "Downloads");
    folders.set(FakeKnownFolders::Folder::temp, dir / "tmp");
  }
  ~Hook() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  vfw::DownloadEvent start(const std::string& url, std::optional<fs::path> proposed) {
    vfw::DownloadEvent ev;
    ev.kind = Kind::Requested;
    ev.url = url;
    ev.destination = std::move(proposed);
    // The hook changes the event in place, so the returned copy carries the chosen destination and
    // the overwrite flag.
    EXPECT_TRUE(run(ev));
    return ev;
  }
  // With no final path the hook has only the record under this URL to take a name from, so the URL
  // must equal the one given to start.
  void finish(const std::string& url, std::optional<fs::path> final_path, bool success) {
    vfw::DownloadEvent ev;
    ev.kind = Kind::Finished;
    ev.url = url;
    ev.destination = std::move(final_path);
    ev.success = success;
    EXPECT_TRUE(run(ev));
  }
  bool run(vfw::DownloadEvent& ev) {
    return vmr::handle_download(ev, downloads, folders, [this](const std::string& t) { notified.push_back(t); });
  }
};

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "old"; }

}  // namespace

TEST(DownloadHook, StartedPicksTheSafeFreePathAndRecordsIt) {
  Hook h;
  // The last segment is "..report?.pdf". The question mark is removed and the leading dots are
  // trimmed, which leaves "report.pdf".
  auto ev = h.start("https://console.example.test/files/x", fs::path("a/..report?.pdf"));
  ASSERT_TRUE(ev.destination);
  EXPECT_EQ(*ev.destination, h.dir / "Downloads" / "report.pdf");
  EXPECT_FALSE(ev.overwrite);
  EXPECT_TRUE(fs::is_directory(h.dir / "Downloads"));
  // The record is kept under the URL and holds the full chosen path, not the proposed one.
  EXPECT_EQ(h.downloads.get().at("https://console.example.test/files/x"), (h.dir / "Downloads" / "report.pdf").string());
  EXPECT_TRUE(h.notified.empty());
}

TEST(DownloadHook, NameFromTheAddressWhenNothingIsProposed) {
  Hook h;
  auto ev = h.start("https://console.example.test/files/%E6%8A%A5%E5%91%8A.csv?x=1", std::nullopt);
  ASSERT_TRUE(ev.destination);
  // The query is dropped, but the percent escapes are kept as written and not decoded.
  EXPECT_EQ(ev.destination->filename(), "%E6%8A%A5%E5%91%8A.csv");
}

TEST(DownloadHook, TakenNamesGetTheNextNumberAndOverwriteNothing) {
  Hook h;
  fs::create_directories(h.dir / "Downloads");
  touch(h.dir / "Downloads" / "a.b.txt");
  fs::create_directory(h.dir / "Downloads" / "a.b (1).txt");  // a folder counts as taken
  // The split is at the last dot, so the first try is "a.b (1).txt". The folder holds that name
  // and the number moves on to 2.
  auto ev = h.start("https://h.test/1", fs::path("a.b.txt"));
  ASSERT_TRUE(ev.destination);
  EXPECT_EQ(ev.destination->filename(), "a.b (2).txt");
}

TEST(DownloadHook, AllNumberedNamesTakenGivesAnEmptyFileOfOursToOverwrite) {
  Hook h;
  const fs::path d = h.dir / "Downloads";
  fs::create_directories(d);
  touch(d / "n");
  for (int i = 1; i <= 999; ++i) touch(d / ("n (" + std::to_string(i) + ")"));
  auto ev = h.start("https://h.test/n", fs::path("n"));
  ASSERT_TRUE(ev.destination);
  // The names up to 999 are taken, so an empty file is created at 1000 to hold the name. It
  // already exists when the download begins, which is why overwrite is set here and stays false
  // for a path that is merely free.
  EXPECT_EQ(ev.destination->filename(), "n (1000)");
  EXPECT_TRUE(ev.overwrite);
  EXPECT_EQ(fs::file_size(*ev.destination), 0u);
}

TEST(DownloadHook, DownloadsFolderUnresolvedFallsBackToTemp) {
  Hook h;
  h.folders.set_error(FakeKnownFolders::Folder::downloads, "HOME is not set");
  fs::create_directories(h.dir / "tmp");
  auto ev = h.start("https://h.test/f.zip", fs::path("f.zip"));
  ASSERT_TRUE(ev.destination);
  EXPECT_EQ(*ev.destination, h.dir / "tmp" / "f.zip");
}

// The four cases cross success with whether the finish event carries a path. Success picks the
// wording, and the name is the same from either source.
TEST(DownloadHook, FinishedNotifiesWithTheNameAndForgetsTheRecord) {
  struct Case {
    const char* what;
    bool success;
    bool final_path;  // the finish event carries the path
    std::string want;
  } cases[] = {
      {"saved, path given", true, true, "已保存到「下载」：report.pdf"},
      {"saved, path from the record", true, false, "已保存到「下载」：report.pdf"},
      {"failed or cancelled", false, true, "下载没有完成：report.pdf"},
      {"failed, path from the record", false, false, "下载没有完成：report.pdf"},
  };
  for (const auto& c : cases) {
    // A fresh Hook for each case, so one notice and no records are the exact totals.
    Hook h;
    auto ev = h.start("https://h.test/r", fs::path("report.pdf"));
    h.finish("https://h.test/r", c.final_path ? ev.destination : std::nullopt, c.success);
    ASSERT_EQ(h.notified.size(), 1u) << c.what;
    EXPECT_EQ(h.notified[0], c.want) << c.what;
    EXPECT_TRUE(h.downloads.get().empty()) << c.what;
  }
}

TEST(DownloadHook, FinishWithoutAnyPathNamesNothing) {
  Hook h;
  // Neither the event nor a record has a path. The notice is still sent, with nothing after the
  // colon.
  h.finish("https://h.test/never-started", std::nullopt, false);
  ASSERT_EQ(h.notified.size(), 1u);
  EXPECT_EQ(h.notified[0], "下载没有完成：");
}

TEST(DownloadHook, FinalPathNotUtf8IsNamedWithReplacementCharacters) {
  Hook h;
  // The byte FF is not valid UTF-8 and appears in the notice as U+FFFD, the bytes EF BF BD. The
  // literal is split so that the "b" is not taken into the hex escape.
  h.finish("https://h.test/b", fs::path("/tmp/a\xff" "b.txt"), true);
  ASSERT_EQ(h.notified.size(), 1u);
  EXPECT_EQ(h.notified[0], "已保存到「下载」：a\xEF\xBF\xBD" "b.txt");
}

TEST(DownloadHook, SameUrlTwiceSharesOneRecordThatTheFirstEndRemoves) {
  Hook h;
  auto first = h.start("https://h.test/same", fs::path("s.txt"));
  // The hook does not create the file for a free path. Without this line the second start would
  // find "s.txt" still free and choose it again.
  touch(*first.destination);  // the web view has begun writing the first one
  auto second = h.start("https://h.test/same", fs::path("s.txt"));
  ASSERT_TRUE(second.destination);
  EXPECT_EQ(second.destination->filename(), "s (1).txt");
  // The second start replaced the path kept under the shared URL, so the end below, which brings
  // no path, is announced as "s (1).txt".
  EXPECT_EQ(h.downloads.get().at("https://h.test/same"), second.destination->string());
  h.finish("https://h.test/same", std::nullopt, true);
  EXPECT_EQ(h.notified.back(), "已保存到「下载」：s (1).txt");
  EXPECT_TRUE(h.downloads.get().empty());
}
