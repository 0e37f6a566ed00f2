/*
 * Builds and runs the application object through which windows, events, deep links and page calls
 * pass. A page call enters handle_ipc, is checked against the ACL, has any body read and parsed by
 * ipc_reader_, and returns to the UI thread in dispatch_call, which passes it to a facility
 * command or to the builder's handler. Work from other threads reaches the UI thread through one
 * shared gate, which run opens when the loop starts and closes when it ends. The window map and
 * the listener counts are each guarded by their own mutex.
 */
#include "framework/app.hpp"

#include <condition_variable>
#include <algorithm>
#include <future>

#include "common/diag.hpp"
#include "framework/page_scripts.hpp"
#include "framework/tray.hpp"

namespace vfw {

// ---------------------------------------------------------------- Builder

Builder& Builder::single_instance(SingleInstanceCallback cb) {
  // Facilities are recorded by name in the order of these calls; the App constructor copies the
  // list as its facility order.
  facilities_.push_back("single-instance");
  single_instance_cb_ = std::move(cb);
  return *this;
}
Builder& Builder::global_shortcut() { facilities_.push_back("global-shortcut"); return *this; }
Builder& Builder::deep_link() { facilities_.push_back("deep-link"); return *this; }
Builder& Builder::autostart(std::vector<std::string> launch_args) {
  facilities_.push_back("autostart");
  autostart_args_ = std::move(launch_args);
  return *this;
}
Builder& Builder::notification() { facilities_.push_back("notification"); return *this; }
Builder& Builder::updater() { facilities_.push_back("updater"); return *this; }
Builder& Builder::process() { facilities_.push_back("process"); return *this; }
Builder& Builder::opener() { facilities_.push_back("opener"); return *this; }
Builder& Builder::command_line(std::vector<std::string> argv, std::string cwd) {
  argv_ = std::move(argv);
  cwd_ = std::move(cwd);
  return *this;
}
Builder& Builder::setup(SetupHandler h) { setup_ = std::move(h); return *this; }
Builder& Builder::on_quit_signal(std::function<void(AppHandle, int)> h) { quit_signal_ = std::move(h); return *this; }
Builder& Builder::invoke_handler(CommandHandler h) { invoke_ = std::move(h); return *this; }
Builder& Builder::on_window_event(WindowEventHandler h) { window_event_ = std::move(h); return *this; }

Result<AppHandle> Builder::build(AppContext context, std::unique_ptr<Backend> backend, FacilityImpls impls) {
  if (!backend) return vmr::fail_text("no backend");
  if (!context.assets) return vmr::fail_text("no embedded assets");
  // Copied out first, because impls is moved into the App on the next line.
  auto single = impls.single_instance;
  auto app = std::make_shared<App>(std::move(context), std::move(backend), std::move(impls), *this);
  bool wants_single = std::find(facilities_.begin(), facilities_.end(), "single-instance") != facilities_.end();
  if (wants_single && single) {
    // The App holds the single-instance facility, and the facility is given this callback; a weak
    // pointer keeps the two from owning each other. A launch reported after the App is gone is
    // ignored.
    std::weak_ptr<App> weak = app;
    auto cb = single_instance_cb_;
    auto primary = single->acquire(argv_, cwd_, [weak, cb](std::vector<std::string> argv, std::string cwd) {
      auto a = weak.lock();
      if (!a || !cb) return;
      // The handler is moved onto the UI thread, whichever thread the other launch is reported on.
      a->run_on_ui([a, cb, argv = std::move(argv), cwd = std::move(cwd)]() mutable { cb(a, std::move(argv), std::move(cwd)); });
    });
    if (!primary) return vmr::fail(primary.error());
    // An error fails the build, but a false answer means another instance already holds the place:
    // the process ends here with code 0 and build does not return.
    if (!*primary) std::exit(0);
  }
  return app;
}

// ---------------------------------------------------------------- App

App::App(AppContext context, std::unique_ptr<Backend> backend, FacilityImpls impls, Builder builder)
    : context_(std::move(context)), backend_(std::move(backend)), builder_(std::move(builder)) {
  facilities_.impls = std::move(impls);
  facilities_.order = builder_.facilities_;
  // The gate's function holds the backend by raw pointer, so backend_ has to outlive every post
  // made through the gate.
  gate_ = std::make_shared<UiGate>(
      [backend = backend_.get()](std::function<void()> fn) { return backend->post(std::move(fn)); });
  backend_->set_bridge_script(bridge_script());
}

App::~App() = default;

// Works from any thread, since the creation itself runs as one task on the UI thread. Two kinds of
// failure come back: the gate could not run the task, or the task left its own error in out. A
// label in use is refused before the backend is asked.
Result<Window> App::create_window(WindowBuild build) {
  Result<Window> out = vmr::fail_text("window not created");
  build.framework_scripts =
      facility_page_scripts(context_.acl, build.label, facilities_.has("notification"), facilities_.has("opener"));
  auto asked = run_on_ui_sync([&] {
    {
      // The lock covers the map accesses and not the backend call between them, so get_window and
      // windows stay usable while the window is being made.
      std::lock_guard lk(windows_mu_);
      if (windows_.count(build.label)) {
        out = vmr::fail_text("a window with label `" + build.label + "` already exists");
        return;
      }
    }
    auto impl = backend_->create_window(*this, build);
    if (!impl) {
      out = vmr::fail(impl.error());
      return;
    }
    {
      std::lock_guard lk(windows_mu_);
      windows_[build.label] = *impl;
    }
    out = Window(shared_from_this(), *impl);
  });
  if (!asked) return vmr::fail(asked.error());
  return out;
}

// An unknown label gives an empty Window, which callers must test before use.
Window App::get_window(const std::string& label) {
  std::lock_guard lk(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return {};
  return Window(shared_from_this(), it->second);
}

std::vector<Window> App::windows() {
  std::vector<Window> out;
  std::lock_guard lk(windows_mu_);
  for (auto& [label, impl] : windows_) out.emplace_back(shared_from_this(), impl);
  return out;
}

Result<std::vector<Monitor>> App::monitors() {
  Result<std::vector<Monitor>> out = vmr::fail_text("monitors not read");
  auto asked = run_on_ui_sync([&] { out = backend_->monitors(); });
  if (!asked) return vmr::fail(asked.error());
  return out;
}

namespace {
// Invalid UTF-8 inside a string is replaced rather than making dump throw, so odd text in a
// payload cannot break an event or a reply.
std::string js_json(const Json& v) {
  // ASCII-only JSON: U+2028/U+2029 and every other non-ASCII character are escaped, so the
  // text is a safe JavaScript expression wherever it is placed.
  return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}
// The leading "window.…&&" makes the script do nothing in a document without the bridge object.
// The event name is passed as a JSON string, so quotes in it cannot end the argument early.
std::string emit_script(const std::string& event, const Json& payload) {
  return std::string("window.") + kBridgeObject + "&&window." + kBridgeObject + ".__emit(" + js_json(event) + "," +
         js_json(payload) + ")";
}
}  // namespace

void App::emit(const std::string& event, const Json& payload) {
  // The labels are collected first and the lock released, because emit_to takes the same mutex. It
  // also checks the subscription again, so a page that stopped listening in between is skipped.
  std::vector<std::string> labels;
  {
    std::lock_guard lk(listeners_mu_);
    for (auto& [label, events] : listeners_)
      if (events.count(event)) labels.push_back(label);
  }
  for (auto& l : labels) emit_to(l, event, payload);
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  {
    std::lock_guard lk(listeners_mu_);
    auto it = listeners_.find(label);
    if (it == listeners_.end() || !it->second.count(event)) return;
  }
  Window w = get_window(label);
  // Delivery is best effort: a failed eval is dropped, and emitters get no report.
  if (w) (void)w.eval(emit_script(event, payload));
}

bool App::listening(const std::string& label, const std::string& event) {
  std::lock_guard lk(listeners_mu_);
  auto it = listeners_.find(label);
  return it != listeners_.end() && it->second.count(event) > 0;
}

// Subscriptions belong to a document, not to a window. Without this, counts left by the previous
// page would keep events flowing to a page that never asked for them.
void App::page_changed(const std::string& label) {
  std::lock_guard lk(listeners_mu_);
  listeners_.erase(label);
}

// A post the gate refuses, as after the loop has ended, is dropped silently; callers that need to
// know must use run_on_ui_sync.
void App::run_on_ui(std::function<void()> fn) { (void)gate_->post(std::move(fn)); }

// fn returns nothing, so a failed status always means that the gate did not carry out the ask.
// Callers bring results out through captured variables, which should therefore start as failures,
// as in create_window and monitors.
Status App::run_on_ui_sync(const std::function<void()>& fn, AskKind kind, const char* what) {
  return gate_->ask([&]() -> Status {
    fn();
    return {};
  }, kind, what);
}

bool App::on_ui_thread() const { return vfw::on_ui_thread(); }

int App::run(RunEventHandler handler) {
  // Stored before the loop starts, because both the Ready event and request_exit read it.
  run_handler_ = std::move(handler);
  if (builder_.quit_signal_) {
    std::weak_ptr<App> weak = shared_from_this();
    backend_->watch_quit_signals([weak, h = builder_.quit_signal_](int signo) {
      if (auto self = weak.lock()) h(self, signo);
    });
  }
  int code = backend_->run([this] {
    // The thread is marked and the gate opened before set-up runs, since set-up may create windows
    // and that goes through the gate. Ready is reported only after set-up has succeeded; a failed
    // set-up stops the program.
    mark_ui_thread();
    set_current_ui_gate(gate_);
    gate_->loop_started();
    if (builder_.setup_) {
      auto self = shared_from_this();
      auto st = builder_.setup_(self);
      if (!st) vmr::fatal_stop("set-up failed", st.error().text());
    }
    if (run_handler_) run_handler_(shared_from_this(), RunEvent{RunEventKind::Ready, 0});
  });
  // Asks still waiting (and any made from now on by other threads) fail instead of hanging.
  gate_->loop_ended();
  // The Exit event comes after the gate has closed, so its handler must not rely on posted work
  // still being run.
  if (run_handler_) run_handler_(shared_from_this(), RunEvent{RunEventKind::Exit, code});
  return code;
}

void App::request_exit(int code) {
  if (run_handler_) {
    auto self = shared_from_this();
    // Posted as one task so that the handler hears ExitRequested before the backend is told to
    // leave, both on the UI thread. If that thread is stuck, the request waits with it.
    run_on_ui([self, code] {
      self->run_handler_(self, RunEvent{RunEventKind::ExitRequested, code});
      self->backend_->request_exit(code);
    });
    return;
  }
  backend_->request_exit(code);
}

void App::cleanup_before_exit() {
  remove_trays(*this);  // tray icons off the screen (tray.cpp)
  for (auto& w : windows()) (void)w.hide();
  // A program started in this one's place (an update's) becomes the first instance.
  if (facilities_.has("single-instance") && facilities_.impls.single_instance) facilities_.impls.single_instance->release();
}

void App::dispatch_window_event(const std::string& label, WindowEvent& ev) {
  if (!builder_.window_event_) return;
  // A window enters the map only after the backend has created it, so events raised during its
  // creation find no window here and are not passed on. The event goes by reference, which lets
  // the handler change it.
  Window w = get_window(label);
  if (!w) return;
  builder_.window_event_(w, ev);
}

namespace {
bool is_link_of(const std::vector<std::string>& schemes, const std::string& text) {
  auto u = Url::parse(text);
  if (!u) return false;
  return std::find(schemes.begin(), schemes.end(), u->scheme()) != schemes.end();
}
}  // namespace

bool App::deliver_deep_link_args(const std::vector<std::string>& argv) {
  if (argv.size() != 2 || !is_link_of(context_.deep_link_schemes, argv[1])) return false;
  std::vector<std::function<void(std::vector<std::string>)>> listeners;
  {
    std::lock_guard lk(facilities_.deep_link_mu);
    facilities_.current_links = {argv[1]};
    // The listeners are copied so they can run without the lock; one that calls on_open_url would
    // otherwise wait for a mutex its own thread holds.
    listeners = facilities_.open_url_listeners;
  }
  for (auto& l : listeners) l({argv[1]});
  return true;
}

// Applies the same rule to this process's own command line. It only reports the link: neither the
// listeners nor current_links are touched.
std::vector<std::string> App::start_links() const {
  const auto& argv = builder_.argv_;
  if (argv.size() != 2 || !is_link_of(context_.deep_link_schemes, argv[1])) return {};
  return {argv[1]};
}

// A listener hears links delivered from now on; earlier ones are not replayed to it.
void App::on_open_url(std::function<void(std::vector<std::string>)> listener) {
  std::lock_guard lk(facilities_.deep_link_mu);
  facilities_.open_url_listeners.push_back(std::move(listener));
}

bool App::is_local_url(std::string_view url) {
  std::string prefix = std::string(kLocalOrigin) + "/";
  return url.substr(0, prefix.size()) == prefix || url == kLocalOrigin;
}

// ---------------------------------------------------------------- page calls

namespace {
IpcResponse error_response(int status, const Json& value, bool readable = true) {
  IpcResponse r;
  r.status = status;
  r.body = js_json(value);
  r.readable = readable;
  return r;
}
}  // namespace

// A page call is judged on the UI thread from what it costs nothing to know (command, window,
// page, origin); only a call that may run has its body read and parsed, off the UI thread, so
// that a page sending large bodies to commands it may not call cannot stall the UI. Bodies are
// read one at a time in arrival order, so calls reach the dispatcher in the order they came.
void App::handle_ipc(IpcRequest req, IpcReply reply) {
  const bool local = is_local_url(req.page_url);
  // Worked out before the other checks although it is reported last, because it also decides
  // whether the page may read the answers of those earlier refusals.
  const auto origin_refused = call_origin_refusal(req.origin, req.page_url);
  const bool readable = !origin_refused;
  if (req.command.empty()) {
    reply(error_response(400, "missing command name", readable));
    return;
  }
  AclDecision decision = context_.acl.check(req.command, req.window_label, local, req.page_url);
  if (!decision.allowed) {
    reply(error_response(403, acl_refusal(req.command), readable));
    return;
  }
  if (origin_refused) {
    reply(error_response(403, *origin_refused, false));
    return;
  }
  auto self = shared_from_this();
  // A call without a body has nothing to read: it goes to the dispatcher on the UI thread's next
  // turn (not inside the web view's own callback), unless calls that came before it are still
  // being read (they must reach the dispatcher first).
  if (!req.read_body && req.body.empty() && calls_in_reader_.load() == 0) {
    Invoke inv(self, req.command, Json::object(), Caller{req.window_label, req.page_url, local}, std::move(reply));
    run_on_ui([self, inv, decision = std::move(decision)] { self->dispatch_call(inv, decision); });
    return;
  }
  // Counted in before the post and counted out on the UI thread right before dispatch. A call
  // without a body that finds zero here can therefore not get ahead of one still being read or
  // queued: if A is being read when B arrives without a body, B goes through the reader behind A.
  calls_in_reader_.fetch_add(1);
  ipc_reader_.post([self, req = std::move(req), reply = std::move(reply), decision = std::move(decision),
                    local]() mutable {
    // Every way out of here that does not reach the dispatcher counts the call out.
    auto refuse = [&](IpcResponse r) {
      self->calls_in_reader_.fetch_sub(1);
      reply(std::move(r));
    };
    std::string body;
    if (req.read_body) {
      auto read = req.read_body(kMaxIpcBody);
      if (!read) {
        refuse(error_response(400, "the request body could not be read: " + read.error().text()));
        return;
      }
      body = std::move(*read);
    } else {
      body = std::move(req.body);
    }
    // Checked again after the read, since a body carried inline never passed the reader's limit. A
    // body of exactly kMaxIpcBody bytes is accepted; one byte more gives 413.
    if (body.size() > kMaxIpcBody) {
      refuse(error_response(413, "request body too large"));
      return;
    }
    auto parsed = parse_call_args(req.command, body);
    body.clear();
    // clear alone keeps the buffer; this asks for the memory back, so a large text need not stay
    // allocated beside its parsed form.
    body.shrink_to_fit();
    if (!parsed) {
      refuse(error_response(400, parsed.error()));
      return;
    }
    // reply moves into the Invoke here, so refuse, which uses the same reply, must not be called
    // below this line.
    Invoke inv(self, req.command, std::move(*parsed), Caller{req.window_label, req.page_url, local}, std::move(reply));
    self->run_on_ui([self, inv, decision = std::move(decision)] {
      self->calls_in_reader_.fetch_sub(1);
      self->dispatch_call(inv, decision);
    });
  });
}

void App::dispatch_call(const Invoke& inv, const AclDecision& decision) {
  // A '|' marks a facility key, so an application command whose name contains one would never
  // reach the builder's handler.
  if (inv.command().find('|') != std::string::npos) {
    handle_facility_command(inv, decision);
    return;
  }
  // The handler's result tells whether it took the call. It has to return true for a command it
  // will answer, since false has the call rejected here as not found.
  bool handled = builder_.invoke_ ? builder_.invoke_(inv) : false;
  if (!handled) inv.reject("Command " + inv.command() + " not found");
}

void App::handle_facility_command(const Invoke& inv, const AclDecision& decision) {
  const std::string& cmd = inv.command();
  const std::string& label = inv.caller().window_label;
  if (cmd == "event|listen" || cmd == "event|unlisten") {
    auto event = inv.required_string("event");
    if (!event) return inv.reject(event.error());
    std::lock_guard lk(listeners_mu_);
    if (cmd == "event|listen") {
      // Subscriptions are counted per window and event: after two listens and one unlisten the
      // count is 1 and events still go out; the second unlisten removes the entry, which stops
      // them.
      ++listeners_[label][*event];
    } else if (auto w = listeners_.find(label); w != listeners_.end()) {
      // Stopping a subscription that does not exist leaves no trace behind.
      if (auto e = w->second.find(*event); e != w->second.end() && --e->second <= 0) w->second.erase(e);
    }
    return inv.resolve(nullptr);
  }
  if (cmd == "event|emit" || cmd == "event|emit_to") {
    auto event = inv.required_string("event");
    if (!event) return inv.reject(event.error());
    auto payload = inv.optional_any("payload");
    if (!payload) return inv.reject(payload.error());
    // A missing payload is sent as JSON null.
    Json p = payload->value_or(Json());
    if (cmd == "event|emit") {
      // A page's emit reaches every window listening for the event, the calling one included.
      // Neither form reports whether anybody was listening.
      emit(*event, p);
    } else {
      auto target = inv.required_string("target");
      if (!target) return inv.reject(target.error());
      emit_to(*target, *event, p);
    }
    return inv.resolve(nullptr);
  }
  if (cmd == "opener|open_url") {
    auto url = inv.required_string("url");
    if (!url) return inv.reject(url.error());
    // Scope is gathered over all matching entries: one allow pattern is enough, but a single deny
    // pattern from any of them wins. Entries without scope values allow nothing, so a grant of
    // this command alone opens no address.
    bool allowed = false, denied = false;
    for (const AclEntry* e : decision.matches) {
      for (auto& p : e->scope_allow)
        if (url_pattern_match(p, *url)) allowed = true;
      for (auto& p : e->scope_deny)
        if (url_pattern_match(p, *url)) denied = true;
    }
    auto parsed = Url::parse(*url);
    if (!allowed || denied || !parsed) {
      // Only where the link led, not the whole address: a path or query may carry a token.
      vmr::shell_log("没有打开链接（不在允许范围内）：" +
                     (parsed ? parsed->scheme() + (parsed->has_authority() ? "://" + parsed->host() : std::string(":"))
                             : std::string("无法识别的地址")));
      return inv.reject("Not allowed to open url " + *url);
    }
    auto opener = facilities_.impls.opener;
    if (!opener) return inv.reject("no opener");
    // The address is handed on as the parser writes it, not as the page spelled it.
    auto st = opener->open_url(parsed->to_string());
    if (!st) return inv.reject(st.error().text());
    return inv.resolve(nullptr);
  }
  if (cmd == "notification|notify") {
    // A page's notification: the one road of notifications, with the title the page gave.
    auto title = inv.required_string("title");
    if (!title) return inv.reject(title.error());
    auto body = inv.optional_string("body");
    if (!body) return inv.reject(body.error());
    auto notifier = facilities_.impls.notifier;
    // Having an implementation is not enough: the facility must also have been switched on in the
    // Builder.
    if (!facilities_.has("notification") || !notifier) return inv.reject("no notifier");
    Notification n;
    n.title = *title;
    n.body = body->value_or("");
    auto st = notifier->show(n);
    if (!st) return inv.reject(st.error().text());
    return inv.resolve(nullptr);
  }
  // Commands that no branch above took are still answered, so the page's promise settles.
  inv.reject("Command " + cmd + " not found");
}

// ---------------------------------------------------------------- bridge script

std::string App::bridge_script() {
  // A second injection returns at once, and the object is frozen and not writable, so page scripts
  // cannot swap its functions. listen stores the callback only after the host has accepted the
  // subscription, and each callback adds one to the host's count; the done flag makes its stop
  // function send one unlisten however often it is called. emitLocal iterates over a copy, so
  // callbacks may unsubscribe during delivery, and an exception in one is logged without stopping
  // the others. A refused call throws the parsed error body.
  return R"JS((function () {
  if (window.__VELMORA_IPC__) return;
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    // A call without arguments is sent without a body (read as no arguments).
    var init = { method: 'POST' };
    var none = args === undefined || args === null ||
      (typeof args === 'object' && !Array.isArray(args) && Object.keys(args).length === 0);
    if (!none) {
      try { init.body = JSON.stringify(args); } catch (e) { return Promise.reject(String(e)); }
      init.headers = { 'Content-Type': 'application/json' };
    }
    return fetch('ipc://localhost/' + encodeURIComponent(cmd), init).then(function (res) {
      var type = res.headers.get('Content-Type') || '';
      if (type.indexOf('application/json') === 0) {
        return res.text().then(function (text) {
          var value = null;
          if (text) { try { value = JSON.parse(text); } catch (e) { value = text; } }
          if (res.ok) return value;
          throw value;
        });
      }
      return res.arrayBuffer().then(function (buf) {
        if (res.ok) return buf;
        throw new TextDecoder().decode(buf);
      });
    }, function (err) {
      throw 'IPC request failed: ' + String(err);
    });
  }
  function listen(event, cb) {
    return invoke('event|listen', { event: event }).then(function () {
      var id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, cb);
      var done = false;
      return function () {
        if (done) return Promise.resolve();
        done = true;
        var set = listeners.get(event);
        if (set) set.delete(id);
        return invoke('event|unlisten', { event: event }).then(function () {}, function () {});
      };
    });
  }
  function emitLocal(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (cb) {
      try { cb({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__VELMORA_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emitLocal }),
    configurable: false, enumerable: false, writable: false
  });
})();)JS";
}

// ---------------------------------------------------------------- Window

Window::Window(std::shared_ptr<App> app, std::shared_ptr<WindowImpl> impl) : app_(std::move(app)), impl_(std::move(impl)) {}

const std::string& Window::label() const {
  // label returns a reference, so the empty answer needs a string that outlives the call.
  static const std::string empty;
  return impl_ ? impl_->label() : empty;
}

namespace {
// On the UI thread the change runs at once and its real result is returned. From another thread it
// may run after the caller has returned, so f must own what it uses: the setters below capture
// their arguments by value, and the copied impl keeps the window object alive until then.
template <class F>
Status post_change(App& app, std::shared_ptr<WindowImpl> impl, F f) {
  if (!impl) return vmr::fail_text("window is gone");
  if (app.on_ui_thread()) return f(*impl);
  // Handed over: the answer is success; the loop has ended: the change fails.
  return app.ui_gate().post([impl, f]() mutable { (void)f(*impl); });
}
// Waits for the answer, so f may capture the caller's variables by reference, as cookies_for does
// with its url. A read that cannot finish until the loop has turned must pass AskKind::NeedsLoop
// instead of the default.
template <class T, class F>
Result<T> read_sync(App& app, const std::shared_ptr<WindowImpl>& impl, F f, AskKind kind = AskKind::Direct,
                    const char* what = "a window read") {
  if (!impl) return vmr::fail_text("window is gone");
  return app.ui_gate().ask_for<T>([&]() -> Result<T> { return f(*impl); }, kind, what);
}
}  // namespace

Status Window::show() { return post_change(*app_, impl_, [](WindowImpl& w) { return w.show(); }); }
Status Window::hide() { return post_change(*app_, impl_, [](WindowImpl& w) { return w.hide(); }); }
Status Window::unminimize() { return post_change(*app_, impl_, [](WindowImpl& w) { return w.unminimize(); }); }
Status Window::set_focus() { return post_change(*app_, impl_, [](WindowImpl& w) { return w.set_focus(); }); }
Status Window::set_title(std::string t) {
  return post_change(*app_, impl_, [t](WindowImpl& w) { return w.set_title(t); });
}
Status Window::navigate(const Url& url) {
  return post_change(*app_, impl_, [url](WindowImpl& w) { return w.navigate(url); });
}
Status Window::reload() { return post_change(*app_, impl_, [](WindowImpl& w) { return w.reload(); }); }
Status Window::eval(std::string script) {
  return post_change(*app_, impl_, [script](WindowImpl& w) { return w.eval(script); });
}
Status Window::set_user_agent(std::string ua) {
  return post_change(*app_, impl_, [ua](WindowImpl& w) { return w.set_user_agent(ua); });
}
Status Window::set_cookie(Cookie c) {
  return post_change(*app_, impl_, [c](WindowImpl& w) { return w.set_cookie(c); });
}
Status Window::delete_cookie(Cookie c) {
  return post_change(*app_, impl_, [c](WindowImpl& w) { return w.delete_cookie(c); });
}
Status Window::set_overlay_icon(std::optional<RgbaImage> icon) {
  return post_change(*app_, impl_, [icon](WindowImpl& w) { return w.set_overlay_icon(icon); });
}

Result<bool> Window::is_visible() const { return read_sync<bool>(*app_, impl_, [](WindowImpl& w) { return w.is_visible(); }); }
Result<bool> Window::is_focused() const { return read_sync<bool>(*app_, impl_, [](WindowImpl& w) { return w.is_focused(); }); }
Result<bool> Window::is_minimized() const { return read_sync<bool>(*app_, impl_, [](WindowImpl& w) { return w.is_minimized(); }); }
Result<bool> Window::is_maximized() const { return read_sync<bool>(*app_, impl_, [](WindowImpl& w) { return w.is_maximized(); }); }
Result<double> Window::scale_factor() const { return read_sync<double>(*app_, impl_, [](WindowImpl& w) { return w.scale_factor(); }); }
Result<PhysicalPosition> Window::outer_position() const {
  return read_sync<PhysicalPosition>(*app_, impl_, [](WindowImpl& w) { return w.outer_position(); });
}
Result<PhysicalSize> Window::inner_size() const {
  return read_sync<PhysicalSize>(*app_, impl_, [](WindowImpl& w) { return w.inner_size(); });
}
Result<Url> Window::url() const { return read_sync<Url>(*app_, impl_, [](WindowImpl& w) { return w.url(); }); }
Result<std::string> Window::user_agent() const {
  return read_sync<std::string>(*app_, impl_, [](WindowImpl& w) { return w.user_agent(); });
}
Result<std::vector<Cookie>> Window::cookies_for(const Url& url) const {
  // The cookie store answers asynchronously: the read lets the loop turn until it has.
  return read_sync<std::vector<Cookie>>(*app_, impl_, [&url](WindowImpl& w) { return w.cookies_for(url); },
                                        AskKind::NeedsLoop, "Window::cookies_for");
}

}  // namespace vfw
