// A window of the GTK backend: a GtkWindow holding one WebKitWebView.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/diag.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/web_process/protocol.hpp"

namespace vfw::gtk {

namespace {

constexpr const char* kWindowKey = "vfw-window";
constexpr const char* kDownloadKey = "vfw-download";
constexpr auto kCookieReadTimeout = std::chrono::seconds(10);

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& img) {
  if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) return nullptr;
  if (img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width), static_cast<int>(img.height));
  if (!pb) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (uint32_t y = 0; y < img.height; ++y)
    std::memcpy(px + static_cast<size_t>(y) * stride, img.rgba.data() + static_cast<size_t>(y) * img.width * 4,
                static_cast<size_t>(img.width) * 4);
  return pb;
}

// Whether OpenGL draws in software here: Mesa is told to (LIBGL_ALWAYS_SOFTWARE, or a software
// Gallium driver), or the machine has no GPU render node at all. Worked out once per run.
bool software_gl() {
  static const bool software = [] {
    if (const char* v = g_getenv("LIBGL_ALWAYS_SOFTWARE"); v && *v && std::strcmp(v, "0") != 0 &&
                                                              g_ascii_strcasecmp(v, "false") != 0)
      return true;
    if (const char* d = g_getenv("GALLIUM_DRIVER"))
      for (const char* soft : {"llvmpipe", "softpipe", "swrast"})
        if (g_ascii_strcasecmp(d, soft) == 0) return true;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
      if (e.path().filename().string().rfind("renderD", 0) == 0) return false;
    return true;
  }();
  return software;
}

std::string local_page_url(const std::string& page) {
  size_t start = 0;
  while (start < page.size() && page[start] == '/') ++start;
  return std::string(kLocalOrigin) + "/" + page.substr(start);
}

std::optional<Url> parse_uri(const char* uri) {
  if (!uri) return std::nullopt;
  auto u = Url::parse(uri);
  if (!u) return std::nullopt;
  return *u;
}

SoupCookie* to_soup_cookie(const Cookie& c) {
  SoupCookie* sc = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.empty() ? "/" : c.path.c_str(), -1);
  soup_cookie_set_http_only(sc, c.http_only);
  soup_cookie_set_secure(sc, c.secure);
  switch (c.same_site) {
    case Cookie::SameSite::None: soup_cookie_set_same_site_policy(sc, SOUP_SAME_SITE_POLICY_NONE); break;
    case Cookie::SameSite::Lax: soup_cookie_set_same_site_policy(sc, SOUP_SAME_SITE_POLICY_LAX); break;
    case Cookie::SameSite::Strict: soup_cookie_set_same_site_policy(sc, SOUP_SAME_SITE_POLICY_STRICT); break;
  }
  if (c.expires) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.expires->time_since_epoch()).count();
    if (GDateTimePtr dt{g_date_time_new_from_unix_utc(secs)}) soup_cookie_set_expires(sc, dt.get());
  }
  return sc;
}

Cookie from_soup_cookie(SoupCookie* sc) {
  Cookie c;
  c.name = soup_cookie_get_name(sc) ? soup_cookie_get_name(sc) : "";
  c.value = soup_cookie_get_value(sc) ? soup_cookie_get_value(sc) : "";
  c.domain = soup_cookie_get_domain(sc) ? soup_cookie_get_domain(sc) : "";
  c.path = soup_cookie_get_path(sc) ? soup_cookie_get_path(sc) : "/";
  c.http_only = soup_cookie_get_http_only(sc);
  c.secure = soup_cookie_get_secure(sc);
  switch (soup_cookie_get_same_site_policy(sc)) {
    case SOUP_SAME_SITE_POLICY_NONE: c.same_site = Cookie::SameSite::None; break;
    case SOUP_SAME_SITE_POLICY_STRICT: c.same_site = Cookie::SameSite::Strict; break;
    default: c.same_site = Cookie::SameSite::Lax; break;
  }
  if (GDateTime* dt = soup_cookie_get_expires(sc))
    c.expires = std::chrono::system_clock::time_point(std::chrono::seconds(g_date_time_to_unix(dt)));
  return c;
}

// A download on its way: which window it belongs to and what became of it.
// A list of cookies the cookie store handed over, freed with its cookies.
void free_cookie_list(GList* l) { g_list_free_full(l, reinterpret_cast<GDestroyNotify>(soup_cookie_free)); }
using CookieList = Handle<GList, free_cookie_list>;

struct DownloadState {
  std::weak_ptr<GtkWindowImpl> window;
  std::string url;
  bool refused = false, failed = false, reported = false;
};

}  // namespace

// ---------------------------------------------------------------- set-up

GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, App& app, const WindowBuild& build)
    : WindowImpl(build.label), backend_(backend), app_(app), build_(build) {}

GtkWindowImpl::~GtkWindowImpl() {
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
  }
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  // The widgets belong to the UI thread; the last handle may be dropped elsewhere.
  auto teardown = [window = window_, content = content_, icon = default_icon_] {
    auto held_content = adopt(content);
    auto held_icon = adopt(icon);
    if (window) gtk_widget_destroy(window);
  };
  if (on_ui_thread()) teardown();
  else ui_post(teardown);
}

std::shared_ptr<GtkWindowImpl> GtkWindowImpl::from_view(WebKitWebView* view) {
  auto* weak = static_cast<std::weak_ptr<GtkWindowImpl>*>(g_object_get_data(G_OBJECT(view), kWindowKey));
  return weak ? weak->lock() : nullptr;
}

void GtkWindowImpl::install_scripts(const std::string& bridge_script) {
  if (!content_) return;
  webkit_user_content_manager_remove_all_scripts(content_);
  auto add = [this](const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, s);
    webkit_user_script_unref(s);
  };
  if (!bridge_script.empty()) add(bridge_script);
  for (const auto& s : build_.framework_scripts) add(s);
  for (const auto& s : build_.init_scripts) add(s);
}

Status GtkWindowImpl::create(WebKitWebContext* context, const std::string& bridge_script) {
  context_ = context;
  content_ = webkit_user_content_manager_new();
  install_scripts(bridge_script);

  auto settings = adopt(webkit_settings_new());
  // Let window.open reach the new-window hook (it is refused there) instead of being dropped.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  // Where OpenGL is a software rasteriser, accelerated compositing redraws and composites whole
  // frames on the CPU for every frame of an animation (a spinner costs cores) and delays the
  // first paint by setting up GL. Without it WebKit paints only what changed. With a GPU,
  // WebKit's own choice stands.
  if (software_gl())
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings.get(), nullptr));
  using WeakWindow = std::weak_ptr<GtkWindowImpl>;
  g_object_set_data_full(G_OBJECT(view_), kWindowKey, to_user_data<WeakWindow>(shared_from_this()),
                         free_user_data<WeakWindow>);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), build_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), std::max(1, static_cast<int>(std::lround(build_.inner_size.width))),
                              std::max(1, static_cast<int>(std::lround(build_.inner_size.height))));
  if (build_.min_inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(std::lround(build_.min_inner_size->width)),
                                static_cast<int>(std::lround(build_.min_inner_size->height)));
  if (build_.position)
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(build_.position->x)),
                    static_cast<int>(std::lround(build_.position->y)));
  else
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (app_.context().default_window_icon) {
    default_icon_ = pixbuf_from_rgba(*app_.context().default_window_icon);
    if (default_icon_) gtk_window_set_icon(GTK_WINDOW(window_), default_icon_);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWindowImpl::on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWindowImpl::on_web_process_terminated), this);
  g_signal_connect(view_, "size-allocate", G_CALLBACK(&GtkWindowImpl::on_view_size_allocate), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowImpl::on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_window_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkWindowImpl::on_scale_changed), this);

  if (build_.maximized) gtk_window_maximize(GTK_WINDOW(window_));

  const std::string first =
      build_.page.kind == PageTarget::Kind::Local ? local_page_url(build_.page.value) : build_.page.value;
  webkit_web_view_load_uri(view_, first.c_str());

  gtk_widget_show(GTK_WIDGET(view_));
  if (build_.visible) (void)show();
  // Showing may already have placed and sized the window; the application learns of the
  // window only when this returns, so the first geometry is reported afterwards.
  creating_ = false;
  ui_post([weak = weak_from_this()] {
    if (auto w = weak.lock()) {
      w->report_geometry();
      w->report_size();
    }
  });
  return {};
}

// ---------------------------------------------------------------- helpers

Status GtkWindowImpl::alive() const {
  if (!window_ || !view_) return vmr::fail_text("window `" + label() + "` is gone");
  return {};
}

double GtkWindowImpl::scale() const {
  if (!window_) return 1.0;
  int s = gtk_widget_get_scale_factor(window_);
  return s < 1 ? 1.0 : static_cast<double>(s);
}

Window GtkWindowImpl::handle() { return Window(app_.shared_from_this(), shared_from_this()); }

void GtkWindowImpl::fire(WindowEvent& ev) { app_.dispatch_window_event(label(), ev); }

WebKitCookieManager* GtkWindowImpl::cookie_manager() const {
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view_);
  return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

// ---------------------------------------------------------------- web view signals

namespace {
// A move to a fragment of the document already shown: no new document loads.
bool same_document(const char* current, const char* target) {
  if (!current || !target) return false;
  std::string_view cur(current), tgt(target);
  size_t hash = tgt.find('#');
  if (hash == std::string_view::npos) return false;
  return cur.substr(0, cur.find('#')) == tgt.substr(0, hash);
}

// A WebKit navigation action does not say which frame it is for, so main-frame loads of these
// schemes are judged later, where the frame is known: http and https when the main frame's
// request is about to leave (the web process extension asks, see judge_request), data: at its
// response (no request leaves for it). A frame inside the page (another site's player or
// widget, a data: document) is the page's own business; only the window's own document is the
// navigation hook's. The other schemes are judged when the navigation is asked for.
bool judged_after_action(const Url& url) {
  const std::string& s = url.scheme();
  return s == "http" || s == "https" || s == "data";
}

std::string without_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

// The address a refused request is turned into (its load fails without leaving the program).
bool refused_request(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(page_gate::kRefusedScheme) + ":");
}
}  // namespace

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    WebKitURIRequest* req = webkit_response_policy_decision_get_request(response);
    if (!self->judge_main_load(req ? webkit_uri_request_get_uri(req) : nullptr)) {
      self->refused_at_response_ = true;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;  // WebKit's own rule: show what it can, download the rest
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
  auto url = parse_uri(req ? webkit_uri_request_get_uri(req) : nullptr);

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // This program never opens a second web view; the hook decides what becomes of the link.
    webkit_policy_decision_ignore(decision);
    if (url && self->build_.on_new_window) self->build_.on_new_window(*url);
    return TRUE;
  }
  if (!self->build_.on_navigation) return FALSE;
  // The navigation hooks judge loads of a new document; a same-document move to a fragment
  // stays the page's own business.
  if (same_document(webkit_web_view_get_uri(view), req ? webkit_uri_request_get_uri(req) : nullptr)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (!url) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (judged_after_action(*url)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (self->build_.on_navigation(*url)) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open() arrives here without a new-window decision; refuse it the same way.
  auto* self = static_cast<GtkWindowImpl*>(data);
  WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
  auto url = parse_uri(req ? webkit_uri_request_get_uri(req) : nullptr);
  if (url && self->build_.on_new_window) self->build_.on_new_window(*url);
  return nullptr;
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // A page starts when its document is committed: only then is the old page gone (a
  // navigation that ends as a download, or fails before commit, leaves it in place with its
  // event subscriptions), and the address is the final one after redirects.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_FINISHED && self->skip_finished_) {
    // A refused load leaves the page that was shown in place; nothing loaded.
    self->skip_finished_ = false;
    return;
  }
  auto keep = self->shared_from_this();
  if (event == WEBKIT_LOAD_COMMITTED) self->app_.page_changed(self->label());
  if (!self->build_.on_page_load) return;
  auto url = parse_uri(webkit_web_view_get_uri(view));
  if (!url) return;
  Window w = self->handle();
  self->build_.on_page_load(w, *url, event == WEBKIT_LOAD_COMMITTED ? PageLoadEvent::Started : PageLoadEvent::Finished);
}

bool GtkWindowImpl::judge_request(const std::string& uri) {
  auto url = parse_uri(uri.c_str());
  if (!url) return false;
  const std::string& scheme = url->scheme();
  // Other schemes were judged when the navigation was asked for.
  if (!build_.on_navigation || (scheme != "http" && scheme != "https")) return true;
  auto keep = shared_from_this();
  if (!build_.on_navigation(*url)) return false;
  judged_requests_.push_back(without_fragment(uri));
  if (judged_requests_.size() > 8) judged_requests_.erase(judged_requests_.begin());
  return true;
}

void GtkWindowImpl::hear_refused_navigation(const std::string& uri) {
  auto url = parse_uri(uri.c_str());
  if (!url || !build_.on_navigation) return;
  auto keep = shared_from_this();
  (void)build_.on_navigation(*url);  // the engine has refused it already, whatever the hook says
}

// Judges a main-frame load whose scheme is judged after the navigation action (see
// judged_after_action) and that was not judged before its request left; true lets it go on.
bool GtkWindowImpl::judge_main_load(const char* uri) {
  if (!build_.on_navigation) return true;
  auto url = parse_uri(uri);
  if (!url || !judged_after_action(*url)) return true;  // judged when it was asked for
  if (auto at = std::find(judged_requests_.begin(), judged_requests_.end(), without_fragment(uri));
      at != judged_requests_.end()) {
    judged_requests_.erase(judged_requests_.begin(), at + 1);
    return true;
  }
  judged_requests_.push_back(without_fragment(uri));  // each load is judged once
  if (judged_requests_.size() > 8) judged_requests_.erase(judged_requests_.begin());
  auto keep = shared_from_this();
  return build_.on_navigation(*url);
}

gboolean GtkWindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char* uri, GError* error,
                                       gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // The hook refused it (before its request left, or at its response): the page stays, no
  // error page.
  if (refused_request(uri) || std::exchange(self->refused_at_response_, false)) {
    self->skip_finished_ = true;
    return TRUE;
  }
  // A main-frame load that failed before any response (no such host, no connection, a bad
  // certificate) and was never judged: the hook judges it now, so that a link to another site
  // still goes where the hook sends it. Loads replaced or stopped on purpose are left alone.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) return FALSE;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      (error && error->domain == WEBKIT_POLICY_ERROR))
    return FALSE;
  if (self->judge_main_load(uri)) return FALSE;
  self->skip_finished_ = true;
  return TRUE;
}

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                      : "was ended";
  vmr::shell_log("web page of window " + self->label() + " " + why);
  self->app_.page_changed(self->label());
}

void GtkWindowImpl::on_download_started(WebKitDownload* download) {
  DownloadState st;
  st.window = weak_from_this();
  WebKitURIRequest* req = webkit_download_get_request(download);
  st.url = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  g_object_set_data_full(G_OBJECT(download), kDownloadKey, to_user_data(std::move(st)), free_user_data<DownloadState>);

  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                     auto* st = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), kDownloadKey));
                     auto win = st ? st->window.lock() : nullptr;
                     // A window without a download hook leaves the place to WebKit.
                     if (!win || !win->build_.on_download) return FALSE;
                     DownloadEvent ev;
                     ev.kind = DownloadEvent::Kind::Requested;
                     ev.url = st->url;
                     // The web view's proposal: the name the response suggests.
                     if (suggested && *suggested) ev.destination = std::filesystem::path(suggested);
                     if (!win->build_.on_download(ev)) {
                       st->refused = true;
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     GCharPtr uri;
                     GErrorHolder err;
                     if (ev.destination && ev.destination->is_absolute())
                       uri.reset(g_filename_to_uri(ev.destination->c_str(), nullptr, err.out()));
                     if (!uri) {
                       // The hook let it go on but left no usable place: it ends as not finished.
                       vmr::shell_log("下载：保存位置不可用" + (err ? "（" + err.text() + "）" : std::string()));
                       st->failed = true;
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     webkit_download_set_allow_overwrite(d, ev.overwrite ? TRUE : FALSE);
                     webkit_download_set_destination(d, uri.get());
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     auto* st = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), kDownloadKey));
                     if (st) st->failed = true;
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                     auto* st = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), kDownloadKey));
                     if (!st || st->refused || st->reported) return;
                     st->reported = true;
                     auto win = st->window.lock();
                     if (!win || !win->build_.on_download) return;
                     DownloadEvent ev;
                     ev.kind = DownloadEvent::Kind::Finished;
                     ev.url = st->url;
                     ev.success = !st->failed;
                     if (const char* dest = webkit_download_get_destination(d)) {
                       if (GCharPtr path{g_filename_from_uri(dest, nullptr, nullptr)})
                         ev.destination = std::filesystem::path(path.get());
                     }
                     (void)win->build_.on_download(ev);
                   }),
                   nullptr);
}

// ---------------------------------------------------------------- window signals

void GtkWindowImpl::report_geometry() {
  if (!window_ || creating_) return;
  const double s = scale();
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  PhysicalPosition pos{static_cast<int32_t>(std::lround(x * s)), static_cast<int32_t>(std::lround(y * s))};
  if (!last_position_ || last_position_->x != pos.x || last_position_->y != pos.y) {
    last_position_ = pos;
    WindowEvent ev{WindowEventKind::Moved};
    ev.position = pos;
    fire(ev);
  }
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->report_geometry();
  return FALSE;
}

void GtkWindowImpl::report_size() {
  if (creating_ || !view_ || !gtk_widget_get_realized(GTK_WIDGET(view_))) return;
  const double s = scale();
  PhysicalSize size{static_cast<uint32_t>(std::lround(gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * s)),
                    static_cast<uint32_t>(std::lround(gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * s))};
  if (last_size_ && last_size_->width == size.width && last_size_->height == size.height) return;
  last_size_ = size;
  WindowEvent ev{WindowEventKind::Resized};
  ev.size = size;
  fire(ev);
}

void GtkWindowImpl::on_view_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->report_size();
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent ev{WindowEventKind::Focused};
  static_cast<GtkWindowImpl*>(data)->fire(ev);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent ev{WindowEventKind::Unfocused};
  static_cast<GtkWindowImpl*>(data)->fire(ev);
  return FALSE;
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  bool prevent = false;
  WindowEvent ev{WindowEventKind::CloseRequested};
  ev.prevent_close = &prevent;
  static_cast<GtkWindowImpl*>(data)->fire(ev);
  return prevent ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  auto keep = self->weak_from_this().lock();
  if (self->view_) {
    g_signal_handlers_disconnect_by_data(self->view_, self);
    g_object_set_data(G_OBJECT(self->view_), kWindowKey, nullptr);
  }
  g_signal_handlers_disconnect_by_data(self->window_, self);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->app_.page_changed(self->label());
  WindowEvent ev{WindowEventKind::Destroyed};
  self->fire(ev);
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->state_ = event->new_window_state;
  return FALSE;
}

void GtkWindowImpl::on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  int s = static_cast<int>(self->scale());
  if (self->last_scale_ && *self->last_scale_ == s) return;
  self->last_scale_ = s;
  WindowEvent ev{WindowEventKind::ScaleFactorChanged};
  self->fire(ev);
}

// ---------------------------------------------------------------- operations

Status GtkWindowImpl::show() {
  if (auto st = alive(); !st) return st;
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  // A window without a place of its own is centred when it first shows. From then on it keeps
  // the place it has: left in force, the centring would put it back in the middle each time it
  // is shown again after a resize.
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
  return {};
}

Status GtkWindowImpl::hide() {
  if (auto st = alive(); !st) return st;
  gtk_widget_hide(window_);
  return {};
}

Status GtkWindowImpl::unminimize() {
  if (auto st = alive(); !st) return st;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowImpl::set_focus() {
  if (auto st = alive(); !st) return st;
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowImpl::set_title(const std::string& title) {
  if (auto st = alive(); !st) return st;
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  return {};
}

Status GtkWindowImpl::navigate(const Url& url) {
  if (auto st = alive(); !st) return st;
  if (cookie_changes_pending_ > 0) {
    after_cookie_changes_.push_back([this, target = url.to_string()] {
      if (view_) webkit_web_view_load_uri(view_, target.c_str());
    });
    return {};
  }
  webkit_web_view_load_uri(view_, url.to_string().c_str());
  return {};
}

Status GtkWindowImpl::reload() {
  if (auto st = alive(); !st) return st;
  if (cookie_changes_pending_ > 0) {
    after_cookie_changes_.push_back([this] {
      if (view_) webkit_web_view_reload(view_);
    });
    return {};
  }
  webkit_web_view_reload(view_);
  return {};
}

Status GtkWindowImpl::eval(const std::string& script) {
  if (auto st = alive(); !st) return st;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Status GtkWindowImpl::set_user_agent(const std::string& ua) {
  if (auto st = alive(); !st) return st;
  webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), ua.c_str());
  return {};
}

// Cookie changes are asynchronous. A navigation or reload asked for after a change waits
// until the change is in the store, so a page loaded right after setting its session cookie
// is requested with that cookie.
Status GtkWindowImpl::change_cookie(const Cookie& c, bool add) {
  if (auto st = alive(); !st) return st;
  if (c.name.empty() || c.domain.empty()) return vmr::fail_text("a cookie needs a name and a domain");
  WebKitCookieManager* cm = cookie_manager();
  if (!cm) return vmr::fail_text("no cookie store");
  struct Op {
    std::weak_ptr<GtkWindowImpl> window;
    bool add;
  };
  auto done = [](GObject* src, GAsyncResult* res, gpointer data) {
    auto op = take_user_data<Op>(data);
    GErrorHolder err;
    if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, err.out()))
      vmr::shell_log(std::string(op->add ? "cookie not stored: " : "cookie not deleted: ") + err.text());
    auto w = op->window.lock();
    if (!w || --w->cookie_changes_pending_ > 0) return;
    auto waiting = std::move(w->after_cookie_changes_);
    w->after_cookie_changes_.clear();
    for (auto& fn : waiting) fn();
  };
  // A cookie is deleted the way a server deletes one: by storing it again already expired.
  // (The store's own delete matches the value too, which callers do not necessarily know.)
  Cookie stored = c;
  if (!add) stored.expires = std::chrono::system_clock::time_point(std::chrono::seconds(1));
  SoupCookie* sc = to_soup_cookie(stored);
  ++cookie_changes_pending_;
  webkit_cookie_manager_add_cookie(cm, sc, nullptr, done, to_user_data(Op{weak_from_this(), add}));
  soup_cookie_free(sc);
  return {};
}

Status GtkWindowImpl::set_cookie(const Cookie& c) { return change_cookie(c, true); }
Status GtkWindowImpl::delete_cookie(const Cookie& c) { return change_cookie(c, false); }

Result<std::vector<Cookie>> GtkWindowImpl::cookies_for(const Url& url) {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  WebKitCookieManager* cm = cookie_manager();
  if (!cm) return vmr::fail_text("no cookie store");

  // The cookie store answers asynchronously; this read has to answer now, so the UI thread's
  // loop runs here until the answer (or the time limit) arrives. The callback holds a share of
  // the read, so a read given up on goes when the answer comes after all.
  struct Read {
    bool done = false;
    CookieList cookies;
    std::string error;
  };
  using SharedRead = std::shared_ptr<Read>;
  auto read = std::make_shared<Read>();
  webkit_cookie_manager_get_cookies(
      cm, url.to_string().c_str(), nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto r = take_user_data<SharedRead>(data);
        GErrorHolder err;
        (*r)->cookies.reset(webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(src), res, err.out()));
        if (err) (*r)->error = err.text();
        (*r)->done = true;
      },
      to_user_data<SharedRead>(read));
  bool timed_out = false;
  guint timer = g_timeout_add(static_cast<guint>(std::chrono::milliseconds(kCookieReadTimeout).count()),
                              [](gpointer p) -> gboolean {
                                *static_cast<bool*>(p) = true;
                                return G_SOURCE_REMOVE;
                              },
                              &timed_out);
  while (!read->done && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  if (!read->done) return vmr::fail_text("reading cookies timed out");
  std::vector<Cookie> out;
  for (GList* l = read->cookies.get(); l; l = l->next)
    out.push_back(from_soup_cookie(static_cast<SoupCookie*>(l->data)));
  const std::string& error = read->error;
  if (!error.empty()) return vmr::fail_text("reading cookies failed: " + error);
  return out;
}

Status GtkWindowImpl::set_overlay_icon(const std::optional<RgbaImage>& icon) {
  if (auto st = alive(); !st) return st;
  if (!icon) {
    gtk_window_set_icon(GTK_WINDOW(window_), default_icon_);
    return {};
  }
  auto badge = adopt(pixbuf_from_rgba(*icon));
  if (!badge) return vmr::fail_text("the overlay icon is not a valid RGBA image");
  auto out = adopt(default_icon_ ? gdk_pixbuf_copy(default_icon_) : gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64));
  if (!out) return vmr::fail_text("the window icon could not be drawn");
  if (!default_icon_) gdk_pixbuf_fill(out.get(), 0);
  const int bw = gdk_pixbuf_get_width(out.get()), bh = gdk_pixbuf_get_height(out.get());
  // The badge fills the lower right quarter of the icon, keeping its proportions.
  const double box = std::min(bw, bh) / 2.0;
  const double s = std::min(box / icon->width, box / icon->height);
  const int dw = std::max(1, static_cast<int>(std::lround(icon->width * s)));
  const int dh = std::max(1, static_cast<int>(std::lround(icon->height * s)));
  const int dx = bw - dw, dy = bh - dh;
  gdk_pixbuf_composite(badge.get(), out.get(), dx, dy, dw, dh, dx, dy, s, s, GDK_INTERP_BILINEAR, 255);
  gtk_window_set_icon(GTK_WINDOW(window_), out.get());
  return {};
}

Result<bool> GtkWindowImpl::is_visible() {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

Result<bool> GtkWindowImpl::is_focused() {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
}

Result<bool> GtkWindowImpl::is_minimized() {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkWindowState s = gw ? gdk_window_get_state(gw) : state_;
  return (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> GtkWindowImpl::is_maximized() {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
}

Result<double> GtkWindowImpl::scale_factor() {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  return scale();
}

Result<PhysicalPosition> GtkWindowImpl::outer_position() {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const double s = scale();
  return PhysicalPosition{static_cast<int32_t>(std::lround(x * s)), static_cast<int32_t>(std::lround(y * s))};
}

Result<PhysicalSize> GtkWindowImpl::inner_size() {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  int w = 0, h = 0;
  if (gtk_widget_get_realized(GTK_WIDGET(view_))) {
    w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  } else {
    // Not on screen yet: the size the window will ask for.
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  }
  const double s = scale();
  return PhysicalSize{static_cast<uint32_t>(std::lround(std::max(0, w) * s)),
                      static_cast<uint32_t>(std::lround(std::max(0, h) * s))};
}

Result<Url> GtkWindowImpl::url() {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !*uri) return vmr::fail_text("no page loaded");
  return Url::parse(uri);
}

Result<std::string> GtkWindowImpl::user_agent() {
  if (auto st = alive(); !st) return vmr::fail(st.error());
  const char* ua = webkit_settings_get_user_agent(webkit_web_view_get_settings(view_));
  return std::string(ua ? ua : "");
}

}  // namespace vfw::gtk
