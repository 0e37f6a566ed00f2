// GUI test (real WebKitGTK under Xvfb): the program's own asset table, served at the local asset
// origin under the configured policy, with one script changed by one byte (its last line feed
// becomes a blank) while the pages' integrity attributes and the policy's hashes still name the
// build's bytes. The changed script is refused and nothing of the page runs; the unchanged
// table runs.
//
//   gui_script_integrity <page> [<script prefix>]
//     page            shell.html or index.html
//     script prefix   "shell-" or "main-" (each page's one script): the script to change;
//                     none: unchanged
#include "config/app_config.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "runner.hpp"

namespace {

std::string decompress(std::string_view packed) {
  auto body = vfw::decompress_asset(packed);
  if (!body) {
    std::fprintf(stderr, "FAIL: an embedded body does not decompress\n");
    _exit(2);
  }
  return *body;
}

// Records failed loads of script and link elements, and reports once the page has loaded.
const char* kWatch = R"JS(
(function () {
  var failed = [];
  window.addEventListener('error', function (ev) {
    var t = ev.target;
    if (t && t !== window && (t.tagName === 'SCRIPT' || t.tagName === 'LINK')) failed.push(String(t.src || t.href));
  }, true);
  window.addEventListener('load', function () {
    setTimeout(function () {
      var root = document.getElementById('root');
      window.__VELMORA_IPC__.invoke('report', { failed: failed, children: root ? root.childElementCount : -1 });
    }, 0);
  });
})();
)JS";

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(100), "gui_script_integrity");
  if (argc < 2) {
    std::fprintf(stderr, "usage: gui_script_integrity <page> [<script prefix>]\n");
    guitest::end_program(2);
  }
  const std::string page = argv[1];
  const std::string change = argc > 2 ? argv[2] : "";
  guitest::Checks checks;

  const vfw::AssetTable& real = velmora_embedded_assets();
  std::map<std::string, std::string> files;
  std::string changed_key;
  for (const auto& e : real.entries) {
    std::string body = decompress(e.brotli);
    std::string key(e.key);
    if (!change.empty() && key.starts_with("/assets/" + change) && key.ends_with(".js")) {
      checks.check(!body.empty() && body.back() == '\n', key + " ends with a line feed");
      body.back() = ' ';
      changed_key = key;
    }
    if (key == "/" + page) {
      checks.check(body.find(" integrity=\"sha256-") != std::string::npos, page + " names its scripts' digests");
    }
    files.emplace(key, std::move(body));
  }
  if (!change.empty() && changed_key.empty()) {
    std::fprintf(stderr, "FAIL: no script %s in the table\n", change.c_str());
    guitest::end_program(2);
  }
  guitest::Assets assets(files);
  assets.set_script_hashes(real.script_hashes);

  vfw::AppContext ctx;
  ctx.identifier = "com.velmora.guitest";
  ctx.csp = vmr::content_security_policy();
  ctx.assets = assets.table();
  for (const char* cmd : {"report", "shell_view", "core_state", "core_call", "connectivity", "take_pending_route",
                          "shell_info", "pending_update", "event|listen", "event|unlisten"})
    ctx.acl.add(cmd, guitest::local_entry("main"));

  std::mutex mu;
  std::vector<std::string> page_commands;  // commands the page itself called

  auto backend = guitest::gtk_backend_or_end(argc, argv);
  guitest::Waitable<vfw::Json> report;
  guitest::Waitable<bool> page_ran;

  vfw::Builder builder;
  builder.invoke_handler([&](const vfw::Invoke& inv) -> bool {
    const std::string& cmd = inv.command();
    if (cmd == "report") {
      report.set(inv.args());
      inv.resolve(nullptr);
      return true;
    }
    {
      std::lock_guard lk(mu);
      page_commands.push_back(cmd);
    }
    page_ran.set(true);
    if (cmd == "shell_view") {
      inv.resolve(vfw::Json{{"view", {{"phase", "loading"}}}, {"version", "0.3.6"}, {"console_host", "console.example"}});
      return true;
    }
    inv.reject(vfw::Json("unavailable in this test"));
    return true;
  });
  builder.setup([&](vfw::AppHandle app) -> vfw::Status {
    vfw::WindowBuild b;
    b.label = "main";
    b.page = vfw::PageTarget::local(page);
    b.title = "script integrity";
    b.inner_size = {800, 600};
    b.init_scripts.push_back(kWatch);
    auto w = app->create_window(std::move(b));
    if (!w) return vmr::fail(w.error());
    std::thread([&, app] {
      auto got = report.wait(std::chrono::seconds(60));
      checks.check(got.has_value(), "the page loaded and reported");
      if (got) {
        std::fprintf(stderr, "page report: %s\n", got->dump().c_str());
        const auto failed = got->value("failed", vfw::Json::array());
        if (change.empty()) {
          checks.check(failed.empty(), "no script was refused");
          checks.check(page_ran.wait(std::chrono::seconds(30)).has_value(), "the page's own script ran");
        } else {
          bool named = false;
          for (const auto& f : failed) named = named || f.get<std::string>().ends_with(changed_key);
          checks.check(named, "the changed script " + changed_key + " was refused");
          checks.equal(got->value("children", -1), 0, "the page shows nothing");
          std::lock_guard lk(mu);
          checks.equal(page_commands.size(), size_t(0), "the page's script never called the host");
        }
      }
      app->request_exit(0);
    }).detach();
    return {};
  });

  guitest::build_run_and_end(builder, std::move(ctx), std::move(backend), {.checks = &checks});
}
