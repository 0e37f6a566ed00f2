// GUI test (real WebKitGTK under Xvfb): the navigation hook judges the window's own document
// only. A page on one loopback site embeds frames of another site (which then moves itself to
// another page), a data: document, a srcdoc document and about:blank: all of them load and run
// while the hook hears of none of them. Top-level moves the hook refuses (to the other site,
// to a host that does not resolve, to a data: document) reach the hook, leave the page in
// place, show no error page and report no page load.
#include <algorithm>
#include <filesystem>

#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "runner.hpp"

namespace {

const char* kIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>local</title></head><body>local</body></html>
)HTML";

// {OTHER} is the other site's origin.
const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>frames</title></head><body>
<script>
const heard = new Set();
let reported = false;
function maybeReport() {
  const blank = document.getElementById('blank');
  const blankOk = !!(blank && blank.contentDocument && blank.contentDocument.URL === 'about:blank');
  const done = blankOk && ['other-moved', 'data', 'srcdoc'].every(m => heard.has(m));
  if (reported) return;
  reported = done;
  window.__VELMORA_IPC__.invoke('report', { heard: [...heard].sort(), blank: blankOk, done });
}
window.addEventListener('message', e => { heard.add(String(e.data)); maybeReport(); });
</script>
<iframe src="{OTHER}/frame"></iframe>
<iframe src="data:text/html,%3Cscript%3Eparent.postMessage('data','*')%3C/script%3E"></iframe>
<iframe srcdoc="<script>parent.postMessage('srcdoc','*')</script>"></iframe>
<iframe id="blank" src="about:blank" onload="maybeReport()"></iframe>
</body></html>
)HTML";

const char* kFrame = R"HTML(<!doctype html><html><body>
<script>parent.postMessage('other', '*'); location.href = '/frame-moved';</script></body></html>
)HTML";
const char* kFrameMoved = R"HTML(<!doctype html><html><body>
<script>parent.postMessage('other-moved', '*');</script></body></html>
)HTML";
const char* kStep = R"HTML(<!doctype html><html><head><title>step</title></head><body>step</body></html>
)HTML";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string joined(const std::vector<std::string>& v, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < v.size(); ++i) out += (out.empty() ? "" : " | ") + v[i];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(120), "gui_frames");
  guitest::Checks checks;
  guitest::Assets assets(std::map<std::string, std::string>{{"/index.html", kIndex}});

  std::mutex mu;
  std::vector<std::string> other_paths;  // what the other site was asked for
  // The other site: "localhost" names another site than the page's "127.0.0.1".
  guitest::LoopbackServer other_server([&](const guitest::LoopbackServer::Request& req) {
    std::lock_guard lk(mu);
    other_paths.push_back(req.path);
    guitest::LoopbackServer::Response res;
    if (req.path == "/frame") res.body = kFrame;
    else if (req.path == "/frame-moved") res.body = kFrameMoved;
    else if (req.path == "/top") res.body = kStep;
    else res.status = 404;
    return res;
  });
  const std::string other = "http://localhost:" + std::to_string(other_server.port());
  guitest::LoopbackServer server([&](const guitest::LoopbackServer::Request& req) {
    guitest::LoopbackServer::Response res;
    if (req.path == "/page") res.body = replace_all(kPage, "{OTHER}", other);
    else if (req.path.rfind("/step", 0) == 0) res.body = kStep;
    else res.status = 404;
    return res;
  });
  const std::string site = server.origin();

  vfw::AppContext ctx;
  ctx.identifier = "com.velmora.guitest";
  ctx.csp = "default-src 'self'; connect-src ipc:";
  ctx.assets = assets.table();
  ctx.acl.add("report", guitest::remote_entry("main", site + "/*"));

  std::vector<std::string> navigations, loads;
  guitest::Waitable<bool> local_loaded;
  guitest::Waitable<vfw::Json> report;

  auto backend = guitest::gtk_backend_or_end(argc, argv);

  vfw::Builder builder;
  builder.invoke_handler([&](const vfw::Invoke& inv) -> bool {
    if (inv.command() != "report") return false;
    if (inv.args().value("done", false)) report.set(inv.args());
    inv.resolve(nullptr);
    return true;
  });
  builder.setup([&](vfw::AppHandle app) -> vfw::Status {
    vfw::WindowBuild b;
    b.label = "main";
    b.page = vfw::PageTarget::local("index.html");
    b.title = "frames test";
    b.inner_size = {640, 480};
    // The page's own site, the local pages and the empty and srcdoc documents load (as in
    // the program's own policy); everything else is refused. Navigations of schemes that load
    // without a response (about:) are asked about in frames too.
    b.on_navigation = [&](const vfw::Url& url) {
      std::lock_guard lk(mu);
      if (url.scheme() == "about") return url.path() == "blank" || url.path() == "srcdoc";
      navigations.push_back(url.to_string());
      return url.to_string().rfind(site + "/", 0) == 0 || url.scheme() == vfw::kLocalScheme;
    };
    b.on_page_load = [&](vfw::Window&, const vfw::Url& url, vfw::PageLoadEvent e) {
      std::lock_guard lk(mu);
      loads.push_back(std::string(e == vfw::PageLoadEvent::Started ? "started " : "finished ") + url.to_string());
      if (e == vfw::PageLoadEvent::Finished && url.scheme() == vfw::kLocalScheme) local_loaded.set(true);
    };
    auto w = app->create_window(std::move(b));
    if (!w) return vmr::fail(w.error());

    std::thread([&, app] {
      auto finish = [&] { app->request_exit(0); };
      checks.check(local_loaded.wait(std::chrono::seconds(30)).has_value(), "the local page loaded");
      auto w = app->get_window("main");
      checks.check(w.navigate(*vfw::Url::parse(site + "/page")).ok(), "navigating to the page with frames");

      // Every frame ran its document: the other site's (also after moving itself), the data:
      // and srcdoc documents, and about:blank is there.
      auto got = report.wait(std::chrono::seconds(30));
      checks.check(got.has_value(), "the page heard from all of its frames");
      if (!got) return finish();
      checks.equal((*got)["heard"], vfw::Json::array({"data", "other", "other-moved", "srcdoc"}),
                   "messages from the frames");
      {
        std::lock_guard lk(mu);
        checks.equal(joined(navigations), "vmr-app://localhost/index.html | " + site + "/page",
                     "the hook heard of the two top-level documents only");
        checks.equal(joined(other_paths), std::string("/frame | /frame-moved"), "the other site's frame loads");
        checks.check(!loads.empty() && loads.back() == "finished " + site + "/page", "the page's load finished");
      }

      // Top-level moves the hook refuses. After each, a move the hook lets through shows that
      // the page stayed until then and that the refused one reported no page load.
      const std::vector<std::string> refused = {other + "/top", "http://no-such-host.invalid/x", "data:text/html,top"};
      int step = 0;
      for (const auto& target : refused) {
        size_t mark;
        {
          std::lock_guard lk(mu);
          mark = loads.size();
        }
        (void)w.eval("location.href = '" + target + "';");
        checks.check(guitest::wait_for(
                         [&] {
                           std::lock_guard lk(mu);
                           return std::find(navigations.begin(), navigations.end(), target) != navigations.end();
                         },
                         std::chrono::seconds(20), std::chrono::milliseconds(50)),
                     "the hook judged the top-level move to " + target);
        auto here = w.url();
        checks.check(here && here->to_string().rfind(site + "/", 0) == 0,
                     "the page stayed after " + target + " (" + (here ? here->to_string() : "") + ")");
        const std::string next = site + "/step" + std::to_string(++step);
        (void)w.eval("location.href = '" + next + "';");
        checks.check(guitest::wait_for(
                         [&] {
                           std::lock_guard lk(mu);
                           return std::find(loads.begin(), loads.end(), "finished " + next) != loads.end();
                         },
                         std::chrono::seconds(20), std::chrono::milliseconds(50)),
                     "the next page loads after " + target);
        std::lock_guard lk(mu);
        checks.equal(joined(loads, mark), "started " + next + " | finished " + next,
                     "no page load reported for " + target);
      }
      finish();
    }).detach();
    return {};
  });

  guitest::build_run_and_end(builder, std::move(ctx), std::move(backend), {.checks = &checks});
}
