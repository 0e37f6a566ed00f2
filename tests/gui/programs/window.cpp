// GUI test (real WebKitGTK under Xvfb): window geometry and state read from another thread,
// user agent, cookies (set, read, delete; a navigation right after setting a cookie carries
// it), a remote page on a loopback HTTP server calling commands through the bridge, the
// navigation and new-window hooks, and a download whose destination the hook chooses.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "runner.hpp"

namespace {

const char* kIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>local</title></head><body>local</body></html>
)HTML";

// settle turns a rejected call into a value with its error, so the refused command does not stop
// the script. report_remote comes last because it starts the checks: by then the navigation, the
// new window and the download have all been asked for.
const char* kRemotePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>remote</title></head><body>
<script>
(async () => {
  const ipc = window.__VELMORA_IPC__;
  const settle = p => p.then(value => ({ ok: true, value }), error => ({ ok: false, error }));
  const out = {};
  out.echo = await settle(ipc.invoke('echo', { text: 'remote' }));
  out.localOnly = await settle(ipc.invoke('local_only', {}));
  out.ua = navigator.userAgent;
  location.href = '/blocked';                     // refused by the navigation hook
  await new Promise(r => setTimeout(r, 300));
  window.open('/popup');                          // handed to the new-window hook only
  const a = document.createElement('a');
  a.href = '/file.bin';
  a.download = '';
  document.body.appendChild(a);
  a.click();                                      // a download
  await ipc.invoke('report_remote', out);
})();
</script></body></html>
)HTML";

const std::string kFileBody = "0123456789 download body";

// A file that cannot be opened gives an empty string, so a missing download shows up as a
// difference in contents.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(120), "gui_window");
  guitest::Checks checks;
  guitest::Assets assets(std::map<std::string, std::string>{{"/index.html", kIndex}});
  const std::filesystem::path home = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";
  // Differs from the name the server suggests, file.bin, so a file found here shows that the
  // hook's choice was followed.
  const std::filesystem::path chosen = home / "chosen-name.bin";

  // The remote site, on loopback.
  std::mutex mu;
  // The mutex above guards this list and the cookie header, and also the four lists the window's
  // hooks fill further down. They are written in callbacks and read by the checking thread.
  std::vector<std::string> server_paths;
  std::string page_cookie_header;
  // Declared after the variables its handler refers to, so it is destroyed before them. Paths
  // other than the page and the file get a 404 but are still recorded, which lets the checks tell
  // whether /popup was ever requested.
  guitest::LoopbackServer server([&](const guitest::LoopbackServer::Request& req) {
    std::lock_guard lk(mu);
    server_paths.push_back(req.path);
    guitest::LoopbackServer::Response res;
    if (req.path == "/page") {
      auto it = req.headers.find("cookie");
      page_cookie_header = it == req.headers.end() ? "" : it->second;
      res.body = kRemotePage;
    } else if (req.path == "/file.bin") {
      res.content_type = "application/octet-stream";
      res.headers.emplace_back("Content-Disposition", "attachment; filename=\"file.bin\"");
      res.body = kFileBody;
    } else {
      res.status = 404;
    }
    return res;
  });
  const std::string site = server.origin();

  vfw::AppContext ctx;
  ctx.identifier = "com.velmora.guitest";
  ctx.csp = "default-src 'self'; connect-src ipc:";
  ctx.assets = assets.table();
  ctx.acl.add("echo", guitest::remote_entry("main", site + "/*"));
  ctx.acl.add("report_remote", guitest::remote_entry("main", site + "/*"));
  // The one command granted to the local context only. The remote page calls it as well, and
  // expects the refusal.
  ctx.acl.add("local_only", guitest::local_entry("main"));

  std::vector<std::string> navigations, new_windows, loads;
  std::vector<vfw::DownloadEvent> downloads;
  // Each carries one event from a callback to a waiting thread. A wait that runs out gives an
  // empty result, which the checks count as a failure.
  guitest::Waitable<bool> local_loaded, download_done, close_requested, destroyed;
  // Atomic because the checking thread changes it while the window event handler reads it.
  std::atomic<bool> keep_open{false};

  auto backend = guitest::gtk_backend_or_end(argc, argv);

  vfw::Builder builder;
  // Returning true claims the command, false leaves it unhandled. The handler and the threads it
  // starts refer to main's local variables, so main must not leave this scope while they run.
  builder.invoke_handler([&](const vfw::Invoke& inv) -> bool {
    if (inv.command() == "echo") {
      inv.resolve(inv.args().value("text", std::string()) + " " + inv.caller().page_url);
      return true;
    }
    // Answers with success if it is ever reached, so a call that got past the access list would
    // show up as a result instead of an error.
    if (inv.command() == "local_only") {
      inv.resolve("local");
      return true;
    }
    if (inv.command() != "report_remote") return false;
    const vfw::Json& r = inv.args();
    std::fprintf(stderr, "page report: %s\n", r.dump().c_str());
    // Answered before the checks, so the page's last call settles without waiting for them.
    inv.resolve(nullptr);
    checks.equal(r["echo"].value("value", vfw::Json()), vfw::Json("remote " + site + "/page"),
                 "a remote page's allowed call resolves; the command sees the page's address");
    // Had the call been allowed, the entry would hold a value and no error; the null default would
    // then differ from the expected text.
    checks.equal(r["localOnly"].value("error", vfw::Json()), vfw::Json("Command local_only not allowed by ACL"),
                 "a command of the local context is refused to a remote page");
    const std::string ua = r.value("ua", std::string());
    checks.check(ua.ends_with(" VelmoraDesktop/0.3.6"), "the page sees the changed user agent");
    auto app = inv.app_handle();
    // The rest waits for the download and puts questions to the UI thread, so it runs on a thread
    // of its own and lets the handler return.
    std::thread([&, app] {
      auto w = app->get_window("main");
      // Wait before taking the mutex. The download hook needs the same mutex to record the end and
      // raise this signal, so waiting with it held would block the hook until the time ran out.
      checks.check(download_done.wait(std::chrono::seconds(20)).has_value(), "the download ended");
      {
        std::lock_guard lk(mu);
        checks.check(page_cookie_header.find("sid=abc123") != std::string::npos,
                     "the navigation right after setting a cookie carried it");
        checks.check(std::find(navigations.begin(), navigations.end(), site + "/blocked") != navigations.end(),
                     "the navigation hook saw the page's navigation");
        // An http(s) navigation is judged once its response tells that it is the window's own
        // document (not a frame's): it is asked for, but never shown.
        checks.check(std::none_of(loads.begin(), loads.end(),
                                  [](const std::string& l) { return l.find("/blocked") != std::string::npos; }),
                     "the refused navigation showed no page");
        checks.check(std::find(new_windows.begin(), new_windows.end(), site + "/popup") != new_windows.end(),
                     "window.open reached the new-window hook");
        // A window that had really opened would have requested this path from the server.
        checks.check(std::find(server_paths.begin(), server_paths.end(), "/popup") == server_paths.end(),
                     "no new window was opened");
        checks.check(std::find(loads.begin(), loads.end(), "finished " + site + "/page") != loads.end(),
                     "the remote page's load finished");
        checks.equal(downloads.size(), size_t(2), "the download reported a request and an end");
        // A wrong count is already recorded as a failure; this test keeps the indexes below within
        // the list.
        if (downloads.size() == 2) {
          checks.equal(downloads[0].url, site + "/file.bin", "the download's address");
          checks.check(downloads[0].destination && downloads[0].destination->filename() == "file.bin",
                       "the proposed destination carries the suggested name");
          checks.check(downloads[1].kind == vfw::DownloadEvent::Kind::Finished && downloads[1].success,
                       "the download finished successfully");
          checks.check(downloads[1].destination == chosen, "the download went where the hook chose");
        }
      }
      checks.equal(read_file(chosen), kFileBody, "the downloaded file's contents");

      auto cookies = w.cookies_for(*vfw::Url::parse(site + "/"));
      bool found = false;
      // A failed read leaves found false. Otherwise one cookie must match in name, value and
      // HttpOnly flag and still have an expiry time.
      if (cookies)
        for (auto& c : *cookies)
          found = found || (c.name == "sid" && c.value == "abc123" && c.http_only && c.expires.has_value());
      checks.check(found, "the cookie is listed for its address");
      // Name and domain are enough to pick the cookie; its value and expiry are left unset.
      vfw::Cookie gone;
      gone.name = "sid";
      gone.domain = "127.0.0.1";
      checks.check(w.delete_cookie(gone).ok(), "deleting the cookie");
      cookies = w.cookies_for(*vfw::Url::parse(site + "/"));
      // The read itself must succeed, so an error is not taken for a deleted cookie.
      checks.check(cookies && std::none_of(cookies->begin(), cookies->end(), [](auto& c) { return c.name == "sid"; }),
                   "the deleted cookie is gone");

      checks.check(w.hide().ok(), "hide");
      // Read straight after the change with no wait: hide must have taken effect by the time this
      // question is answered, and the same holds for show below.
      auto visible = w.is_visible();
      checks.check(visible && !*visible, "a hidden window is not visible");
      checks.check(w.show().ok(), "show");
      visible = w.is_visible();
      checks.check(visible && *visible, "a shown window is visible");
      // The title matters later, since x11_request_close finds the window by it.
      checks.check(w.set_title("window test").ok() && w.set_focus().ok() && w.unminimize().ok(),
                   "title, focus and restore");

      // The taskbar badge is drawn onto the window's icon.
      vfw::RgbaImage badge{8, 8, std::vector<uint8_t>(8 * 8 * 4, 200)};
      // The buffer holds 8 × 8 × 4 = 256 bytes, four for each pixel, as the stated size requires.
      checks.check(w.set_overlay_icon(badge).ok(), "an overlay icon is drawn");
      // On the UI thread a change answers with its own result.
      vfw::Status overlay;
      // Two results are kept apart: the outer one tells whether the question ran on the UI thread,
      // overlay tells how the change itself ended.
      checks.check(app->run_on_ui_sync([&] {
                        // Ten bytes where an 8 by 8 image needs 256.
                        overlay = w.set_overlay_icon(vfw::RgbaImage{8, 8, std::vector<uint8_t>(10)});
                      }).ok(),
                   "the UI thread answers an ask");
      checks.check(!overlay.ok(), "a malformed overlay image is refused");
      checks.check(w.set_overlay_icon(std::nullopt).ok(), "the overlay icon is removed");

      // Closing: first kept by the handler, then let go.
      keep_open = true;
      checks.check(guitest::x11_request_close("window test"), "asking the window to close");
      // The handler raises this signal only while keep_open is set, so it shows that the close was
      // really prevented and not just received.
      checks.check(close_requested.wait(std::chrono::seconds(10)).has_value(), "the close request reached the handler");
      // The close request is handled in one turn of the UI loop: once a later ask has run there,
      // whatever the backend did with the prevented close is done.
      checks.check(app->run_on_ui_sync([] {}).ok(), "the UI thread answers after the close request");
      // The wait of zero milliseconds only looks whether the window has been destroyed, without
      // giving it time.
      visible = w.is_visible();
      checks.check(visible && *visible && !destroyed.wait(std::chrono::milliseconds(0)),
                   "a close the handler prevents keeps the window");
      // Cleared before the second request, or the handler would keep the window once more.
      keep_open = false;
      checks.check(guitest::x11_request_close("window test"), "asking the window to close again");
      checks.check(destroyed.wait(std::chrono::seconds(10)).has_value(), "the window is destroyed");
      // w still names the window that has gone; its reads must answer with an error.
      checks.check(!w.is_visible().ok() && !w.url().ok(), "a destroyed window's reads fail");
      vfw::Status nav;
      // Asked on the UI thread so that navigate returns its own result, as with the overlay above.
      checks.check(app->run_on_ui_sync([&] { nav = w.navigate(*vfw::Url::parse(site + "/page")); }).ok(),
                   "the UI thread answers an ask after the window is gone");
      checks.check(!nav.ok(), "a destroyed window's changes fail");
      app->request_exit(0);
    }).detach();
    return true;
  });

  builder.on_window_event([&](vfw::Window&, vfw::WindowEvent& ev) {
    if (ev.kind == vfw::WindowEventKind::CloseRequested) {
      if (keep_open) {
        *ev.prevent_close = true;
        // Raised after the close has been marked as prevented, so the waiting thread does not go
        // on before that decision.
        close_requested.set(true);
      }
    } else if (ev.kind == vfw::WindowEventKind::Destroyed) {
      destroyed.set(true);
    }
  });
  builder.setup([&](vfw::AppHandle app) -> vfw::Status {
    vfw::WindowBuild b;
    b.label = "main";
    b.page = vfw::PageTarget::local("index.html");
    b.title = "window test";
    b.inner_size = {640, 480};
    b.min_inner_size = vfw::LogicalSize{320, 240};
    b.position = vfw::LogicalPosition{30, 40};
    // The address is recorded before the decision, so a refused navigation is in the list too.
    // Only the path is compared: false refuses /blocked, true lets everything else through,
    // including the local page.
    b.on_navigation = [&](const vfw::Url& url) {
      std::lock_guard lk(mu);
      navigations.push_back(url.to_string());
      return url.path() != "/blocked";
    };
    // Records the address and opens nothing, so window.open has no further effect.
    b.on_new_window = [&](const vfw::Url& url) {
      std::lock_guard lk(mu);
      new_windows.push_back(url.to_string());
    };
    b.on_download = [&](vfw::DownloadEvent& ev) {
      std::lock_guard lk(mu);
      // Copied before the destination is changed. The first entry therefore keeps the proposed
      // file.bin, while the entry for the end carries the path chosen here.
      downloads.push_back(ev);
      if (ev.kind == vfw::DownloadEvent::Kind::Requested) ev.destination = chosen;
      else download_done.set(true);
      return true;
    };
    b.on_page_load = [&](vfw::Window&, const vfw::Url& url, vfw::PageLoadEvent e) {
      std::lock_guard lk(mu);
      loads.push_back(std::string(e == vfw::PageLoadEvent::Started ? "started " : "finished ") + url.to_string());
      // Only the end of the local page's load counts; the remote page's load goes into the list
      // without raising the signal.
      if (e == vfw::PageLoadEvent::Finished && url.to_string() == "vmr-app://localhost/index.html")
        local_loaded.set(true);
    };
    auto w = app->create_window(std::move(b));
    // Hands the error on, so set-up fails and no checking thread is started.
    if (!w) return vmr::fail(w.error());

    // Reads and changes made from another thread, as the program makes them.
    std::thread([&, app] {
      checks.check(local_loaded.wait(std::chrono::seconds(30)).has_value(), "the local page loaded");
      auto w = app->get_window("main");
      auto visible = w.is_visible();
      checks.check(visible && *visible, "the window is visible");
      auto size = w.inner_size();
      // Sizes were asked for in logical units. At the scale factor of 1 checked below, 640 × 480
      // logical is also 640 × 480 here; another scale would need other numbers.
      checks.check(size && size->width == 640 && size->height == 480, "inner size 640x480");
      auto pos = w.outer_position();
      checks.check(pos && pos->x == 30 && pos->y == 40, "outer position (30, 40)");
      auto scale = w.scale_factor();
      checks.check(scale && *scale == 1.0, "scale factor 1");
      auto minimized = w.is_minimized();
      checks.check(minimized && !*minimized, "not minimized");
      auto maximized = w.is_maximized();
      checks.check(maximized && !*maximized, "not maximized");
      auto mons = app->monitors();
      // Ties the test to its virtual display: Xvfb must offer a single screen of exactly this
      // size.
      checks.check(mons && mons->size() == 1 && mons->front().size.width == 1280 && mons->front().size.height == 1024 &&
                       mons->front().scale_factor == 1.0,
                   "one 1280x1024 monitor");
      auto url = w.url();
      checks.check(url && url->to_string() == "vmr-app://localhost/index.html", "the window's address");

      auto ua = w.user_agent();
      checks.check(ua && !ua->empty(), "the default user agent");
      // Added to the default text and set before the navigation below, because the remote page
      // reports the user agent it sees and the check there looks for this ending.
      if (ua) (void)w.set_user_agent(*ua + " VelmoraDesktop/0.3.6");
      auto ua2 = w.user_agent();
      checks.check(ua && ua2 && *ua2 == *ua + " VelmoraDesktop/0.3.6", "the user agent reads back as set");

      vfw::Cookie c;
      c.name = "sid";
      c.value = "abc123";
      // No port is given, since cookies are not kept apart by port; the server may listen on any
      // one.
      c.domain = "127.0.0.1";
      c.http_only = true;
      c.same_site = vfw::Cookie::SameSite::Lax;
      c.expires = std::chrono::system_clock::now() + std::chrono::hours(1);
      checks.check(w.set_cookie(c).ok(), "setting a cookie");
      // Follows the cookie with no wait on purpose, so the cookie must already be in force for
      // this request. This thread then ends, and the remote page's report starts the remaining
      // checks.
      checks.check(w.navigate(*vfw::Url::parse(site + "/page")).ok(), "navigating to the remote page");
    }).detach();
    return {};
  });

  guitest::build_run_and_end(builder, std::move(ctx), std::move(backend), {.checks = &checks});
}
