// The floor under a flood of page calls: the same bare GTK window with one WebKitGTK web view and
// one page from a custom scheme as the shared floor program, whose page makes the same calls as
// bench_call_flood's (desktop_info, notify, set_badge in turn, 16 in flight, without a pause),
// each a POST that the scheme handler reads and answers with JSON, as the companion's page calls
// are answered. As the calls pass each checkpoint it prints, without stopping them:
//
//   floor calls=<n> failed=<failed calls> reloads=<r> calls_per_s=<rate> web_rss_kb=<kB> ui_rss_kb=<kB>
//
// and once the calls have ended and the processes had time to settle, the same line with
// "settled" in place of the count.
//
//   floor_flood [--checkpoints 10000,100000] [--settle-ms 3000] [--cross-origin]
//               [--reload-after N [--gone-ms M]] [--refuse-notify]
//
// --cross-origin   the page comes from a second scheme, so that each call is a cross-origin
//                  request to a CORS-enabled scheme (with its preflight), as the console's calls
//                  to the companion's ipc scheme are
// --reload-after N the page reloads itself once after N calls, with its calls in flight; the old
//                  page's loops go on calling for M ms (default 60000)
// --refuse-notify  `notify` is answered 400 {"code":"rate_limited"}, as the companion answers a
//                  flood of notifications while its window is not in front
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "flood_page.hpp"

namespace {

std::vector<long> checkpoints{10000, 100000};
int settle_ms = 3000;
bool cross_origin = false;
bool refuse_notify = false;
long reload_after = 0, gone_ms = 60000;
WebKitWebView* view = nullptr;

const char* kDesktopInfo =
    R"({"app_version":"0.3.6","os":"linux","os_version":"12","hostname":"floor","arch":"x64","device_name":"floor"})";

std::string page() {
  const std::string base = "app://localhost/";
  const std::string invoke =
      "(cmd, args) => fetch('" + base + "' + encodeURIComponent(cmd), args === undefined ? { method: 'POST' } :"
      " { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) })"
      ".then(r => r.text().then(t => { const v = t ? JSON.parse(t) : null; if (r.ok) return v; throw v; }))";
  const std::string checkpoint = "n => fetch('" + base + "__checkpoint?n=' + n, { method: 'POST' })";
  return flood::page_html(invoke, checkpoint, reload_after, gone_ms);
}

void finish(WebKitURISchemeRequest* req, int status, const std::string& body, const char* mime, bool cors) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(s, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(res, mime);
  if (cors) {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", mime);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", "page://localhost");
    soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(h, "Access-Control-Allow-Headers", "Content-Type");
    soup_message_headers_append(h, "Access-Control-Max-Age", "600");
    webkit_uri_scheme_response_set_http_headers(res, h);
  }
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(s);
  g_bytes_unref(bytes);
}

void print(const std::string& calls, const flood::Report& r) {
  const int ui = static_cast<int>(::getpid());
  std::printf("floor calls=%s failed=%ld reloads=%ld calls_per_s=%.0f web_rss_kb=%ld ui_rss_kb=%ld\n", calls.c_str(),
              r.failed, r.reloads, r.calls_per_s, flood::web_rss_kb(ui), flood::rss_kb(ui));
  std::fflush(stdout);
}

// After `settle_ms` and `extra_ms`, prints the figure named `what` and runs `then`.
void after_settling(const char* what, void (*then)(), long extra_ms = 0) {
  struct Later {
    const char* what;
    void (*then)();
  };
  g_timeout_add(static_cast<guint>(settle_ms + extra_ms), [](gpointer p) -> gboolean {
    auto* l = static_cast<Later*>(p);
    print(l->what, {});
    l->then();
    delete l;
    return G_SOURCE_REMOVE;
  }, new Later{what, then});
}

void start_flood() {
  std::string counts = "[";
  for (long n : checkpoints) counts += (counts.size() > 1 ? "," : "") + std::to_string(n);
  const std::string script = "window.__flood.run(" + counts + "])";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The text after "&<key>=" in the page's address fragment, up to the next "&".
std::string fragment_value(const std::string& key) {
  std::string out;
  if (const char* uri = webkit_web_view_get_uri(view))
    if (const char* p = std::strstr(uri, ("&" + key + "=").c_str())) {
      out = std::strchr(p, '=') + 1;
      out = out.substr(0, out.find('&'));
    }
  return out;
}

// The page has passed `n` calls (0: the calls have ended; a reloaded page's old loops may go on
// for a while).
void on_checkpoint(long n) {
  if (n == 0) return after_settling("settled", [] { gtk_main_quit(); }, std::atol(fragment_value("done").c_str()));
  print(std::to_string(n), flood::parse_report(fragment_value("at" + std::to_string(n))));
}

void on_app_scheme(WebKitURISchemeRequest* req, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(req);
  const char* method_c = webkit_uri_scheme_request_get_http_method(req);
  const std::string method = method_c ? method_c : "GET";
  if (method == "OPTIONS") return finish(req, 204, "", "text/plain", cross_origin);
  if (method != "POST") {
    if (cross_origin) return finish(req, 404, "not here", "text/plain", false);
    return finish(req, 200, page(), "text/html", false);
  }
  // A call: its body is read as the companion reads it, then answered.
  std::string body;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(req)) {
    char buf[16384];
    gssize n;
    while ((n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr)) > 0) body.append(buf, static_cast<size_t>(n));
    g_object_unref(in);
  }
  if (path == "/__checkpoint") {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* n = std::strstr(uri, "n=");
    on_checkpoint(n ? std::atol(n + 2) : 0);
    return finish(req, 200, "null", "application/json", cross_origin);
  }
  if (path == "/notify" && refuse_notify)
    return finish(req, 400, R"({"code":"rate_limited"})", "application/json", cross_origin);
  finish(req, 200, path == "/desktop_info" ? kDesktopInfo : "null", "application/json", cross_origin);
}

void on_page_scheme(WebKitURISchemeRequest* req, gpointer) { finish(req, 200, page(), "text/html", false); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--checkpoints" && i + 1 < argc) {
      checkpoints.clear();
      std::stringstream ss(argv[++i]);
      for (std::string n; std::getline(ss, n, ',');) checkpoints.push_back(std::atol(n.c_str()));
    } else if (a == "--settle-ms" && i + 1 < argc) {
      settle_ms = std::atoi(argv[++i]);
    } else if (a == "--cross-origin") {
      cross_origin = true;
    } else if (a == "--refuse-notify") {
      refuse_notify = true;
    } else if (a == "--reload-after" && i + 1 < argc) {
      reload_after = std::atol(argv[++i]);
    } else if (a == "--gone-ms" && i + 1 < argc) {
      gone_ms = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "floor_flood: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (checkpoints.empty()) return 2;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "app", on_app_scheme, nullptr, nullptr);
  if (cross_origin) {
    webkit_web_context_register_uri_scheme(ctx, "page", on_page_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, "page");
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  GtkWidget* wv = webkit_web_view_new();
  view = WEBKIT_WEB_VIEW(wv);
  g_signal_connect(wv, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                     // Once the page has first loaded: settle, print the starting figure, flood.
                     static bool started = false;
                     if (ev != WEBKIT_LOAD_FINISHED || started) return;
                     started = true;
                     after_settling("0", start_flood);
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(win), wv);
  webkit_web_view_load_uri(view, cross_origin ? "page://localhost/index.html" : "app://localhost/index.html");
  gtk_widget_show_all(win);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}
