// GUI test (real WebKitGTK under Xvfb): a local page served through the local asset origin
// under its content security policy, and the page bridge in both directions.
//
// The page's own script drives the checks and reports what it saw through the bridge; this
// program checks the report and what reached the native side.

#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "runner.hpp"

namespace {

// Serves two local pages to a real web view and checks the bridge between page script and native
// code. The first page's module script makes its calls one after another, gathers the outcomes in
// one object and sends it with "report", where the native handler checks it. It then leaves a
// subscription and a "hold" call open while the handler navigates to the second page. That page's
// "second_ready" call finishes the held call and starts a thread that checks the window and load
// events, then requests exit. Callbacks and threads share the recorded texts, events and sizes
// under one mutex.
const char* kIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title>
<script>window.__inline_ran = true;</script>
<script type="module" crossorigin src="/assets/app.js"></script>
</head><body><p>本地页面</p></body></html>
)HTML";

// Runs inside a sandboxed frame (an opaque origin) of the local page and calls a command
// directly, the way the bridge does. The script is inline, allowed by its hash.
const char* kFrameJs =
    "fetch('ipc://localhost/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' },"
    " body: JSON.stringify({ text: 'from frame' }) })"
    ".then(r => r.text().then(t => parent.postMessage({ frame: 'answered', status: r.status, text: t }, '*')),"
    " e => parent.postMessage({ frame: 'refused', error: String(e) }, '*'));";

// The script goes between the tags with nothing added, not even a newline: the policy hash is
// taken over kFrameJs alone and must match the element's exact text.
std::string frame_html() {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><script>") + kFrameJs +
         "</script></head><body></body></html>";
}

// Runs as a module, so top-level await keeps the steps in order. settle() turns a rejection into
// {ok: false, error}, so an expected refusal is recorded and doesn't end the script. The races
// against timeout() turn a violation, event or frame answer that never comes into a string in the
// report. The last two calls must follow "report", since "hold" makes the window leave this page.
const char* kAppJs = R"JS(
const ipc = window.__VELMORA_IPC__;
const out = {};
const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject('timeout: ' + what), ms));
const settle = p => p.then(value => ({ ok: true, value }), error => ({ ok: false, error }));

out.bridge = typeof ipc === 'object' && typeof ipc.invoke === 'function' && typeof ipc.listen === 'function';
out.inlineStaticRan = window.__inline_ran === true;

// An inline script added by the page at run time must be refused by the policy.
const violation = new Promise(resolve => document.addEventListener('securitypolicyviolation',
  e => resolve(e.violatedDirective), { once: true }));
const s = document.createElement('script');
s.textContent = 'window.__injected = true;';
document.head.appendChild(s);
out.injectedRan = window.__injected === true;
out.violation = await Promise.race([violation, timeout(5000, 'violation')]).catch(String);

const tricky = 'quote " and </script> and \u2028 line and 中文 \\ end';
out.echo = await settle(ipc.invoke('echo', { text: tricky }));
out.echoMatches = out.echo.ok && out.echo.value === tricky;
out.refused = await settle(ipc.invoke('secret', {}));
out.unknown = await settle(ipc.invoke('ghost', {}));
out.dropped = await settle(ipc.invoke('drop', {}));
out.later = await settle(ipc.invoke('later', { n: 7 }));

let gotEvent;
const eventArrived = new Promise(resolve => { gotEvent = resolve; });
const unlisten = await ipc.listen('native-event', e => gotEvent(e.payload));
await ipc.invoke('emit_from_thread', {});
out.event = await Promise.race([eventArrived, timeout(5000, 'event')]).catch(String);
await unlisten();

// A frame of another origin inside this page cannot make page calls.
const frameAnswer = new Promise(resolve => window.addEventListener('message', e => resolve(e.data)));
const f = document.createElement('iframe');
f.sandbox = 'allow-scripts';
f.src = '/frame.html';
document.body.appendChild(f);
out.frame = await Promise.race([frameAnswer, timeout(10000, 'frame')]).catch(String);

await ipc.invoke('report', out);

// A subscription left open, and a call still waiting when the page goes away: the native side
// answers it after the next page has loaded.
await ipc.listen('left-open', () => {});
ipc.invoke('hold', {});
)JS";

const char* kSecond = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/assets/second.js"></script></head><body></body></html>
)HTML";

const char* kSecondJs = R"JS(
window.__VELMORA_IPC__.invoke('second_ready', {});
)JS";

// Sent as the event's text and compared after the page has reported it back, so quotes, a closing
// script tag, U+2028 and a backslash must survive both directions. The escapes give the same text
// as `tricky` in kAppJs.
const std::string kTricky = "quote \" and </script> and \u2028 line and 中文 \\ end";

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(120), "gui_bridge");
  guitest::Checks checks;
  guitest::Assets assets({{"/index.html", kIndex},
                          {"/frame.html", frame_html()},
                          {"/assets/app.js", kAppJs},
                          {"/second.html", kSecond},
                          {"/assets/second.js", kSecondJs}});
  // The frame's inline script is allowed by its hash, given for that page only.
  const std::string frame_hash = guitest::csp_hash(kFrameJs);
  // A string_view doesn't own its text, so the hash is kept in a named string and not passed as a
  // temporary.
  const std::string_view frame_hashes[] = {frame_hash};
  const vfw::PageHashes page_hashes[] = {{"/frame.html", frame_hashes}};
  assets.set_page_hashes(page_hashes);
  // The module scripts carry the digests the packer would record for them.
  const std::string script_hash_texts[] = {guitest::csp_hash(kAppJs), guitest::csp_hash(kSecondJs)};
  const std::string_view script_hashes[] = {script_hash_texts[0], script_hash_texts[1]};
  assets.set_script_hashes(script_hashes);

  vfw::AppContext ctx;
  ctx.identifier = "com.velmora.guitest";
  // Without a script-src, scripts fall under default-src 'self', which refuses inline ones that
  // have no hash. connect-src ipc: is what lets a page fetch from the ipc: scheme.
  ctx.csp = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc:";
  ctx.assets = assets.table();
  // "secret" is left out so that the ACL refuses it. "ghost" is listed although the handler
  // doesn't know it, which gives the separate "not found" error.
  for (const char* cmd : {"echo", "ghost", "drop", "later", "emit_from_thread", "report", "hold", "second_ready", "event|listen",
                          "event|unlisten"})
    ctx.acl.add(cmd, guitest::local_entry("main"));

  // Guards the records below: the last worker thread reads load_events and resized while window
  // callbacks may still append to them.
  std::mutex mu;
  std::vector<std::string> echoed;           // texts the echo command received
  std::vector<std::string> load_events;      // "started <url>" / "finished <url>"
  std::vector<vfw::PhysicalSize> resized;
  bool reported = false;
  // Keeps a copy of the "hold" call, so that it stays open after the handler has returned.
  std::optional<vfw::Invoke> held;

  auto backend = guitest::gtk_backend_or_end(argc, argv);

  vfw::Builder builder;
  // The return value only says whether the command is known; the answer goes separately through
  // resolve or reject. A copy of inv can therefore answer later from another thread, as "later"
  // does.
  builder.invoke_handler([&](const vfw::Invoke& inv) -> bool {
    const std::string& cmd = inv.command();
    if (cmd == "echo") {
      auto text = inv.required_string("text");
      // The comma expression rejects the call and still returns true, since the command itself is
      // known.
      if (!text) return inv.reject(text.error()), true;
      {
        std::lock_guard lk(mu);
        echoed.push_back(*text);
      }
      inv.resolve(*text);
      return true;
    }
    if (cmd == "drop") return true;  // never answered: the call must still end
    if (cmd == "later") {
      // Answered from another thread.
      std::thread([inv] {
        // The delay lets the handler return first, so the answer really comes late.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The page sends n = 7 and expects 14; a missing n would give 0 and fail the check.
        inv.resolve(inv.args().value("n", 0) * 2);
      }).detach();
      return true;
    }
    if (cmd == "emit_from_thread") {
      auto app = inv.app_handle();
      std::thread([app] { app->emit("native-event", vfw::Json{{"n", 42}, {"text", kTricky}}); }).detach();
      // Answered without waiting for the event, which may come before or after this. The page
      // started listening before the call, so either order works.
      inv.resolve(nullptr);
      return true;
    }
    if (cmd == "report") {
      // The defaults below are chosen so that a missing field fails: "bridge" falls back to false
      // where true is wanted, "injectedRan" to true where false is wanted.
      const vfw::Json& r = inv.args();
      std::fprintf(stderr, "page report: %s\n", r.dump().c_str());
      checks.check(inv.caller().local_context, "the caller is a local page");
      checks.equal(inv.caller().page_url, std::string("vmr-app://localhost/index.html"), "the caller's page address");
      checks.equal(inv.caller().window_label, std::string("main"), "the caller's window");
      checks.check(r.value("bridge", false), "the bridge is defined before the page's scripts");
      checks.check(!r.value("inlineStaticRan", true), "an inline script in the page is refused by the policy");
      checks.check(!r.value("injectedRan", true), "an injected inline script is refused by the policy");
      // Compares only the start, so both "script-src" and "script-src-elem" pass as the violated
      // directive.
      checks.equal(r.value("violation", std::string()).rfind("script-src", 0), size_t(0),
                   "the refusal is a script-src violation");
      checks.check(r.value("echoMatches", false), "an allowed call resolves with its value (quotes, </script>, U+2028)");
      checks.equal(r["refused"].value("ok", true), false, "a refused call rejects");
      // The text matters as well as the rejection: an unknown command rejects too, but with
      // another message.
      checks.equal(r["refused"].value("error", vfw::Json()), vfw::Json("Command secret not allowed by ACL"),
                   "the refusal carries the ACL text");
      checks.equal(r["unknown"].value("error", vfw::Json()), vfw::Json("Command ghost not found"),
                   "an allowed name without a command rejects as not found");
      checks.equal(r["dropped"].value("error", vfw::Json()), vfw::Json("the call ended without an answer"),
                   "a call dropped without an answer still rejects");
      checks.equal(r["later"].value("value", vfw::Json()), vfw::Json(14), "an answer from another thread resolves");
      checks.equal(r.value("event", vfw::Json()), vfw::Json{{"n", 42}, {"text", kTricky}},
                   "an event emitted from another thread reaches the listening page");
      const vfw::Json& frame = r["frame"];
      // A frame that never answers leaves a plain string here and not an object. It is then
      // dumped, so the failure shows the timeout text.
      checks.equal(frame.is_object() ? frame.value("frame", std::string()) : frame.dump(), std::string("refused"),
                   "a call from a frame of another origin is refused");
      {
        std::lock_guard lk(mu);
        // The frame seeing an error doesn't prove that the command didn't run, so the texts that
        // "echo" received are searched too.
        checks.check(std::find(echoed.begin(), echoed.end(), "from frame") == echoed.end(),
                     "the other origin's call never reached the command");
        reported = true;
      }
      inv.resolve(nullptr);
      return true;
    }
    if (cmd == "hold") {
      // Kept unanswered while the window moves on to another page.
      {
        std::lock_guard lk(mu);
        // Without this copy the call would end on return, as "drop" does, and nothing would be
        // left to answer after the page change.
        held = inv;
      }
      auto w = inv.window();
      (void)w.navigate(*vfw::Url::parse("vmr-app://localhost/second.html"));
      return true;
    }
    if (cmd == "second_ready") {
      inv.resolve(nullptr);
      auto app = inv.app_handle();
      // The first page subscribed to "left-open" and never unsubscribed, so only the page change
      // can have removed it.
      checks.check(!app->listening("main", "left-open"), "a new page starts without the old page's subscriptions");
      {
        std::lock_guard lk(mu);
        checks.check(held.has_value(), "the old page's call was held");
        if (held) held->resolve("too late");  // its page is gone: finishing it must be harmless
      }
      // Read from another thread, as the program does.
      std::thread([app, &checks, &mu, &load_events, &resized] {
        auto w = app->get_window("main");
        auto visible = w.is_visible();
        checks.check(visible && *visible, "the window is visible");
        auto url = w.url();
        checks.check(url && url->to_string() == "vmr-app://localhost/second.html", "the window's address");
        auto size = w.inner_size();
        checks.check(size && size->width == 800 && size->height == 600, "the inner size is 800x600");
        {
          std::lock_guard lk(mu);
          checks.check(!load_events.empty() && load_events.front() == "started vmr-app://localhost/index.html",
                       "the page load started");
          checks.check(std::find(load_events.begin(), load_events.end(), "finished vmr-app://localhost/index.html") !=
                           load_events.end(),
                       "the page load finished");
          checks.check(load_events.size() == 4 && load_events[2] == "started vmr-app://localhost/second.html" &&
                           load_events[3] == "finished vmr-app://localhost/second.html",
                       "the second page's load started and finished");
          bool mapped = false;
          // Other sizes may be reported as well, so one 800x600 entry anywhere in the list is
          // enough.
          for (auto& s : resized) mapped = mapped || (s.width == 800 && s.height == 600);
          checks.check(mapped, "the window reported its size when it was mapped");
        }
        app->request_exit(0);
      }).detach();
      return true;
    }
    // Reached by "ghost", whose call then rejects with "Command ghost not found".
    return false;
  });
  builder.on_window_event([&](vfw::Window&, vfw::WindowEvent& ev) {
    if (ev.kind == vfw::WindowEventKind::Resized) {
      std::lock_guard lk(mu);
      resized.push_back(ev.size);
    }
  });
  builder.setup([&](vfw::AppHandle app) -> vfw::Status {
    vfw::WindowBuild b;
    b.label = "main";
    b.page = vfw::PageTarget::local("index.html");
    b.title = "bridge test";
    b.inner_size = {800, 600};
    // Set before the window is created, so that the "started" event of the first page is recorded
    // too.
    b.on_page_load = [&](vfw::Window&, const vfw::Url& url, vfw::PageLoadEvent e) {
      std::lock_guard lk(mu);
      load_events.push_back(std::string(e == vfw::PageLoadEvent::Started ? "started " : "finished ") + url.to_string());
    };
    auto w = app->create_window(std::move(b));
    if (!w) return vmr::fail(w.error());
    return {};
  });

  // Most checks run inside the "report" command. If the page never gets that far they are skipped,
  // and this check after the loop makes the test fail.
  guitest::build_run_and_end(builder, std::move(ctx), std::move(backend),
                             {.checks = &checks, .after_loop = [&] { checks.check(reported, "the page reported"); }});
}
