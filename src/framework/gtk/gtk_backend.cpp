// The GTK 3 + WebKitGTK backend: main loop, the web context with the local asset origin and
// the page-call scheme, downloads and monitors.
#include "framework/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <csignal>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/diag.hpp"
#include "framework/gtk/glib_ref.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/web_process/protocol.hpp"

namespace vfw::gtk {

// ---------------------------------------------------------------- UI thread

namespace {
using Posted = std::function<void()>;
gboolean run_posted(gpointer data) {
  user_data<Posted>(data)();
  return G_SOURCE_REMOVE;
}
}  // namespace

void ui_post(std::function<void()> fn) {
  // Idle sources of one priority are dispatched in the order they were attached, so posts
  // keep their order. The default priority keeps them ahead of redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, to_user_data<Posted>(std::move(fn)), free_user_data<Posted>);
}


// ---------------------------------------------------------------- responses to scheme requests

namespace {

GQuark backend_error_quark() { return g_quark_from_static_string("vfw-gtk-backend"); }

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void finish_with(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
                 const HeaderList& headers) {
  // The bytes point into the body's own buffer, which they free when WebKit is done with them.
  gpointer held = to_user_data(std::move(body));
  const std::string& text = user_data<std::string>(held);
  GBytesPtr bytes(g_bytes_new_with_free_func(text.data(), text.size(), free_user_data<std::string>, held));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  const char* phrase = soup_status_get_phrase(static_cast<guint>(status));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), phrase ? phrase : "");
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty()) soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership of h
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_error(WebKitURISchemeRequest* request, int code, const std::string& text) {
  GErrorHolder err(g_error_new_literal(backend_error_quark(), code, text.c_str()));
  webkit_uri_scheme_request_finish_error(request, err.get());
}

// Text types are sent as UTF-8 (the pages are written in it; without a charset WebKit would
// guess).
std::string content_type_for(const std::string& mime) {
  if (mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml")
    return mime + "; charset=utf-8";
  return mime;
}

std::string json_text(const std::string& s) { return Json(s).dump(-1, ' ', true, Json::error_handler_t::replace); }

// A page call waiting for its answer. The answer may come from any thread; the request is
// finished on the UI thread, and a call dropped without an answer still ends (with an error),
// so a page's promise never hangs.
class PendingCall {
 public:
  PendingCall(WebKitURISchemeRequest* request, std::string origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (answered_.exchange(true)) return;
    IpcResponse r;
    r.status = 500;
    r.body = json_text("the call ended without an answer");
    deliver(request_, origin_, std::move(r));
  }

  void answer(IpcResponse r) {
    if (answered_.exchange(true)) return;
    deliver(request_, origin_, std::move(r));
  }

 private:
  static void deliver(WebKitURISchemeRequest* request, std::string origin, IpcResponse r) {
    auto finish = [request, origin = std::move(origin), r = std::move(r)]() mutable {
      auto held = adopt(request);  // the call's reference, let go once it is answered
      // An unreadable answer carries no CORS grant: the caller's fetch fails and it learns nothing.
      HeaderList headers = {{"Vary", "Origin"}, {"Cache-Control", "no-store"}};
      if (r.readable) headers.emplace_back("Access-Control-Allow-Origin", origin);
      finish_with(request, r.status, r.content_type, std::move(r.body), headers);
    };
    if (on_ui_thread()) finish();
    else ui_post(std::move(finish));
  }

  WebKitURISchemeRequest* request_;
  std::string origin_;
  std::atomic<bool> answered_{false};
};

// Reads a page call's body (off the UI thread: see App::handle_ipc). The stream is WebKit's
// copy of the request body; the request is kept alive by the reader.
class BodyStream {
 public:
  // Takes over `stream` (WebKit's copy of the request body, not null).
  BodyStream(WebKitURISchemeRequest* request, GInputStream* stream)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), stream_(stream) {}
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  ~BodyStream() {
    // Both belong to the UI thread's loop: their last references are dropped there.
    ui_post([r = request_, s = stream_] {
      auto stream = adopt(s);
      auto request = adopt(r);
    });
  }

  Result<std::string> read(size_t limit) {
    std::string body;
    if (!stream_) return body;
    char buf[16384];
    while (body.size() <= limit) {
      GErrorHolder err;
      gssize n = g_input_stream_read(stream_, buf, sizeof buf, nullptr, err.out());
      if (n < 0) return vmr::fail_text(err.text());
      if (n == 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    return body;
  }

 private:
  WebKitURISchemeRequest* request_;
  GInputStream* stream_;  // owned (transfer full)
};

}  // namespace

// ---------------------------------------------------------------- backend

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
  // The web context lives as long as the process: web views that outlive the backend (the
  // application may be torn down after us) still refer to it.
}

// The folder of the web process extension (VFW_WEB_EXTENSION_FOLDER, set by the build; it holds
// nothing else, since WebKit loads every module in it): beside the program. Nowhere else is
// looked at, so no module from an unexpected place is ever loaded into the pages' processes.
static std::string web_extension_folder() {
  GCharPtr exe(g_file_read_link("/proc/self/exe", nullptr));
  if (!exe) return {};
  GCharPtr dir(g_path_get_dirname(exe.get()));
  GCharPtr folder(g_build_filename(dir.get(), VFW_WEB_EXTENSION_FOLDER, nullptr));
  return g_file_test(folder.get(), G_FILE_TEST_IS_DIR) ? std::string(folder.get()) : std::string();
}

int GtkBackend::run(std::function<void()> ready) {
  vfw::mark_ui_thread();
  {
    std::lock_guard lk(exit_mu_);
    if (!loop_) loop_.reset(g_main_loop_new(nullptr, FALSE));
    loop_ended_ = false;
  }
  ui_post([this, ready = std::move(ready)] {
    if (ready) ready();
    std::lock_guard lk(exit_mu_);
    // An exit asked for before the loop ran is honoured now that it runs.
    if (exit_requested_) g_main_loop_quit(loop_.get());
  });
  g_main_loop_run(loop_.get());
  std::lock_guard lk(exit_mu_);
  // Nothing runs what is posted from now on.
  loop_ended_ = true;
  return exit_code_;
}

bool GtkBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lk(exit_mu_);
    if (loop_ended_) return false;
  }
  ui_post(std::move(fn));
  return true;
}

void GtkBackend::request_exit(int code) {
  std::lock_guard lk(exit_mu_);
  exit_requested_ = true;
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_.get());  // thread-safe
}

void GtkBackend::watch_quit_signals(std::function<void(int)> handler) {
  struct Watch {
    std::function<void(int)> handler;
    int signo;
  };
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib turns the signal into a source of the main loop: the handler runs there, not in
    // signal context.
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signo,
        [](gpointer data) -> gboolean {
          auto& w = user_data<Watch>(data);
          w.handler(w.signo);
          return G_SOURCE_CONTINUE;
        },
        to_user_data(Watch{handler, signo}), free_user_data<Watch>);
  }
}

void GtkBackend::set_bridge_script(std::string script) {
  bridge_script_ = std::move(script);
  std::erase_if(windows_, [](auto& w) { return w.expired(); });
  for (auto& weak : windows_)
    if (auto w = weak.lock()) w->install_scripts(bridge_script_);
}

WebKitWebContext* GtkBackend::context_for(App& app) {
  if (context_) return context_;
  app_ = &app;

  // Web data (cookies, storage, caches) lives in folders named after the application, so the
  // console's session survives a restart.
  GObjectPtr<WebKitWebsiteDataManager> data;
  std::string cookie_file;
  if (!app.identifier().empty()) {
    GCharPtr base(g_build_filename(g_get_user_data_dir(), app.identifier().c_str(), "webview", nullptr));
    GCharPtr cache(g_build_filename(g_get_user_cache_dir(), app.identifier().c_str(), "webview", nullptr));
    data = adopt(webkit_website_data_manager_new("base-data-directory", base.get(), "base-cache-directory",
                                                 cache.get(), nullptr));
    GCharPtr cookies(g_build_filename(base.get(), "cookies.sqlite", nullptr));
    cookie_file = cookies.get();
  } else {
    data = adopt(webkit_website_data_manager_new_ephemeral());
  }
  context_ = webkit_web_context_new_with_website_data_manager(data.get());
  if (!cookie_file.empty()) {
    GCharPtr dir(g_path_get_dirname(cookie_file.c_str()));
    g_mkdir_with_parents(dir.get(), 0700);
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_), cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }

  webkit_web_context_register_uri_scheme(context_, kLocalScheme, &GtkBackend::on_local_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, kIpcScheme, &GtkBackend::on_ipc_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(
      context_, page_gate::kRefusedScheme,
      [](WebKitURISchemeRequest* request, gpointer) { finish_error(request, 403, "navigation refused"); }, nullptr,
      nullptr);
  start_page_gate();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Local pages are a secure context. Page calls are secure (the console is served over
  // https) and CORS-enabled, so a page of another origin can make them and read the answer
  // when the answer names that origin. The local origin itself answers no other origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);

  g_signal_connect(context_, "download-started", G_CALLBACK(&GtkBackend::on_download_started), this);
  return context_;
}

// Main-frame requests are judged before they leave when the web process extension is there to
// hold them back; without it (or without its socket) they are judged at their response.
void GtkBackend::start_page_gate() {
  const std::string folder = web_extension_folder();
  if (folder.empty()) {
    vmr::shell_log(std::string("网页扩展不在程序旁（") + VFW_WEB_EXTENSION_FOLDER + "）：跳转在回应时判定");
    return;
  }
  page_gate_ = PageGate::open([this](uint64_t page_id, const std::string& url, bool answer_wanted) {
    std::erase_if(windows_, [](auto& w) { return w.expired(); });
    for (auto& weak : windows_) {
      auto w = weak.lock();
      if (w && w->view() && webkit_web_view_get_page_id(w->view()) == page_id)
        return answer_wanted ? w->judge_request(url) : (w->hear_refused_navigation(url), false);
    }
    return false;  // a page without a window has nobody to judge for it
  });
  if (!page_gate_) {
    vmr::shell_log("网页扩展的连接开不了：跳转在回应时判定");
    return;
  }
  webkit_web_context_set_web_extensions_directory(context_, folder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                 g_variant_new_string(page_gate_->address().c_str()));
}

Result<std::shared_ptr<WindowImpl>> GtkBackend::create_window(App& app, const WindowBuild& build) {
  WebKitWebContext* ctx = context_for(app);
  auto w = std::make_shared<GtkWindowImpl>(*this, app, build);
  auto st = w->create(ctx, bridge_script_);
  if (!st) return vmr::fail(st.error());
  std::erase_if(windows_, [](auto& x) { return x.expired(); });
  windows_.push_back(w);
  return std::shared_ptr<WindowImpl>(w);
}

Result<std::vector<Monitor>> GtkBackend::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return vmr::fail_text("no display");
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = gdk_monitor_get_scale_factor(m);
    if (scale < 1) scale = 1;
    const char* model = gdk_monitor_get_model(m);
    Monitor mon;
    mon.name = model && *model ? model : "monitor-" + std::to_string(i);
    mon.position = {g.x * scale, g.y * scale};
    mon.size = {static_cast<uint32_t>(g.width * scale), static_cast<uint32_t>(g.height * scale)};
    mon.scale_factor = scale;
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    if (wa.width > 0 && wa.height > 0) {
      mon.work_area = WorkArea{{wa.x * scale, wa.y * scale},
                               {static_cast<uint32_t>(wa.width * scale), static_cast<uint32_t>(wa.height * scale)}};
    }
    out.push_back(std::move(mon));
  }
  return out;
}

// ---------------------------------------------------------------- local asset origin

void GtkBackend::on_local_scheme(WebKitURISchemeRequest* request, gpointer self) {
  App* app = static_cast<GtkBackend*>(self)->app_;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto url = Url::parse(uri ? uri : "");
  if (!url || url->host() != "localhost" || !app) {
    finish_error(request, 404, std::string("asset not found: ") + (uri ? uri : ""));
    return;
  }
  auto asset = app->serve_asset(vmr::percent_decode(url->path()));
  if (!asset) {
    finish_error(request, 404, asset.error().text());
    return;
  }
  HeaderList headers;
  if (asset->csp) headers.emplace_back("Content-Security-Policy", *asset->csp);
  finish_with(request, 200, content_type_for(asset->mime), std::move(asset->body), headers);
}

// ---------------------------------------------------------------- page calls

void GtkBackend::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
  App* app = static_cast<GtkBackend*>(self)->app_;
  auto refuse = [request](int status, const std::string& text) {
    // No Access-Control-Allow-Origin: the caller could not be matched to its window's page, so
    // nothing of the answer is readable by it; its fetch fails.
    finish_with(request, status, "application/json", json_text(text), {{"Cache-Control", "no-store"}});
  };

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto window = view ? GtkWindowImpl::from_view(view) : nullptr;
  if (!window || !app) return refuse(404, "the calling window is gone");

  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto url = Url::parse(uri ? uri : "");
  if (!url || url->host() != "localhost") return refuse(404, "unknown page-call address");

  // The calling page: the address the web view shows, and the request's Origin header, which
  // the framework checks against it before anything runs.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  const char* page = webkit_web_view_get_uri(view);
  std::string page_url = page ? page : "";
  if (auto parsed = Url::parse(page_url)) page_url = parsed->to_string();

  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_c ? method_c : "";
  if (method == "OPTIONS") {
    if (auto refused = call_origin_refusal(origin, page_url)) return refuse(403, *refused);
    finish_with(request, 204, "", "",
                {{"Access-Control-Allow-Origin", origin},
                 {"Access-Control-Allow-Methods", "POST"},
                 {"Access-Control-Allow-Headers", "Content-Type"},
                 {"Access-Control-Max-Age", "600"},
                 {"Vary", "Origin"}});
    return;
  }
  if (method != "POST") {
    if (auto refused = call_origin_refusal(origin, page_url)) return refuse(403, *refused);
    finish_with(request, 405, "application/json", json_text("page calls are POST requests"),
                {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}, {"Allow", "POST"}});
    return;
  }

  std::string command = url->path();
  if (!command.empty() && command[0] == '/') command.erase(0, 1);
  command = vmr::percent_decode(command);

  IpcRequest req;
  req.window_label = window->label();
  req.page_url = std::move(page_url);
  req.command = std::move(command);
  req.origin = origin;
  // A call without a body (the page's calls without arguments) has no stream to read.
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    auto stream = std::make_shared<BodyStream>(request, body);
    req.read_body = [stream](size_t limit) { return stream->read(limit); };
  }
  auto pending = std::make_shared<PendingCall>(request, origin);
  app->handle_ipc(std::move(req), [pending](IpcResponse r) { pending->answer(std::move(r)); });
}

// ---------------------------------------------------------------- downloads

void GtkBackend::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto window = view ? GtkWindowImpl::from_view(view) : nullptr;
  if (!window) {
    // Downloads belong to a window's page; one without a window has nobody to decide on it.
    webkit_download_cancel(download);
    return;
  }
  window->on_download_started(download);
}

}  // namespace vfw::gtk

// ---------------------------------------------------------------- entry point

std::unique_ptr<vfw::Backend> make_gtk_backend(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) {
    vmr::shell_log("打不开显示（GTK 无法启动）");
    return nullptr;
  }
  vfw::mark_ui_thread();
  return std::make_unique<vfw::gtk::GtkBackend>();
}
