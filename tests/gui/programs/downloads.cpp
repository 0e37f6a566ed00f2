// GUI test (real WebKitGTK under Xvfb, private session bus): downloads in the main window of the
// companion as start-up builds it. The main window is sent to files that the web-service
// simulator offers as attachments; each lands in the Downloads folder of the XDG user
// directories under the safe, numbered name, overwriting nothing, and its end is announced by a
// notification titled "Velmora" that is recorded as the last, plain one.
//
//   gui_downloads <simulator origin>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_services.hpp"
#include "gui_support.hpp"
#include "real_app.hpp"
#include "runner.hpp"
#include "state/state.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Case {
  std::string id;         // the simulator's file
  std::string name;       // the name the response suggests
  std::string saved;      // the file expected in the Downloads folder; empty: the download fails
  std::string text;       // the notification's body
};

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(170), "gui_downloads");
  if (argc < 2) {
    std::fprintf(stderr, "usage: gui_downloads <simulator origin>\n");
    guitest::end_program(2);
  }
  const std::string sim = argv[1];
  guitest::Checks checks;
  setenv("VMR_CORE_URL", "http://127.0.0.1:9", 1);  // no core process in this test

  // The Downloads folder of the XDG user directories, with a name of its own and one file in it.
  const char* home_env = std::getenv("HOME");
  const char* config_env = std::getenv("XDG_CONFIG_HOME");
  if (!home_env || !config_env) {
    std::fprintf(stderr, "FAIL: HOME and XDG_CONFIG_HOME must be set\n");
    guitest::end_program(2);
  }
  const fs::path downloads = fs::path(home_env) / "下载 测试";
  fs::create_directories(downloads);
  fs::create_directories(config_env);
  std::ofstream(fs::path(config_env) / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/下载 测试\"\n";
  std::ofstream(downloads / "季度报告2026.txt") << "keep me";

  guitest::DesktopServices services(/*click=*/false);
  if (!services.ok()) {
    std::fprintf(stderr, "FAIL: no notification server on the session bus\n");
    guitest::end_program(2);
  }

  // The web view already cleans the name a response suggests (it drops leading blanks and dots
  // and turns ":", "/" and "\\" into "_"); the program's own rules, tested on their own, come on
  // top of what it proposes.
  const std::vector<Case> cases = {
      {"q1", "季度报告2026.txt", "季度报告2026 (1).txt", "已保存到「下载」：季度报告2026 (1).txt"},
      {"q2", "季度报告2026.txt", "季度报告2026 (2).txt", "已保存到「下载」：季度报告2026 (2).txt"},
      {"broken", "broken.bin", "", "下载没有完成：broken.bin"},
  };

  auto app = guitest::build_real_app(argc, argv, {argv[0]});
  auto watcher = [&, app] {
    bool ready = guitest::wait_for(
        [&] { return guitest::page_ready(app, "main", "vmr-app://localhost/shell.html", "shell://view"); },
        std::chrono::seconds(60));
    checks.check(ready, "the main window shows its local page");
    for (size_t i = 0; ready && i < cases.size(); ++i) {
      const Case& c = cases[i];
      vmr::process_values().last_notification.set(std::nullopt);
      auto url = vmr::Url::parse(sim + "/files/" + c.id + "?name=" + url_encode(c.name));
      checks.check(url && app->get_window("main").navigate(*url), c.id + ": the main window goes to the file");
      bool shown = guitest::wait_for([&] { return services.shown().size() > i; }, std::chrono::seconds(40));
      checks.check(shown, c.id + ": a notification is shown when the download ends");
      if (!shown) break;
      auto n = services.shown()[i];
      checks.equal(n.summary, std::string("Velmora"), c.id + ": the notification's title");
      checks.equal(n.body, c.text, c.id + ": the notification's text");
      bool recorded = guitest::wait_for(
          [&] {
            auto last = vmr::process_values().last_notification.get();
            return last && last->kind == vmr::LastNotification::Kind::Plain && !last->route;
          },
          std::chrono::seconds(10));
      checks.check(recorded, c.id + ": the notification is recorded as the last, plain one");
      if (!c.saved.empty())
        checks.equal(read_all(downloads / c.saved), "velmora file " + c.id + "\n", c.id + ": the saved file");
    }
    checks.equal(read_all(downloads / "季度报告2026.txt"), std::string("keep me"), "the file already there is untouched");
    auto shell = vmr::shell_state(*app);
    checks.check(shell && shell->downloads.get().empty(), "no download is left in progress");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const auto& n : names) listing += "[" + n + "]";
    std::fprintf(stderr, "Downloads folder: %s\n", listing.c_str());
    app->request_exit(0);
  };
  guitest::run_and_end(app, watcher, {.checks = &checks});
}
