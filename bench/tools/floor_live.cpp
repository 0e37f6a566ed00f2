// The floor kept alive: the same bare GTK window with one WebKitGTK web view and one small page
// from a custom scheme as the shared floor program, but it stays up until SIGTERM, so that its
// idle cost, its page call round trip and its quit can be measured beside the companion's.
//
//   floor_live [--hidden] [--calls N] [--spinner] [--ticker] [--policy default|never|always|on-demand]
//
// --hidden   loads the page without showing the window (as the companion's --hidden start)
// --calls N  once loaded, the page makes N calls in a row to the native side (a POST answered by
//            the scheme handler with its body) and prints "page_call_ms=<mean>"
// --spinner  the page also shows a small spinning icon (a CSS animation without end)
// --spinner-timing T   its timing function (default linear)
// --ticker   the page also changes one line of text once a second (as a countdown does)
// --policy   WebKit's hardware-acceleration policy for the view
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int calls = 0;
bool spinner = false;
bool ticker = false;
std::string spinner_timing = "linear";

std::string page() {
  std::string html =
      "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head><body><div id=root>hello</div>";
  if (spinner)
    html +=
        "<style>@keyframes spin{to{transform:rotate(360deg)}}.spin{width:16px;height:16px;border:2px solid #888;"
        "border-top-color:transparent;border-radius:50%;animation:spin 1s infinite " + spinner_timing + "}</style><div class=spin></div>";
  if (ticker) html += "<p id=tick></p>";
  html += "<script>document.getElementById('root').textContent='ready';";
  if (ticker)
    html += "setInterval(() => { document.getElementById('tick').textContent = new Date().toLocaleTimeString(); }, 1000);";
  if (calls > 0)
    html += "(async () => { const n = " + std::to_string(calls) +
            "; const t = performance.now();"
            " for (let i = 0; i < n; i++) { const r = await fetch('app://localhost/call', {method: 'POST', body: "
            "JSON.stringify({text: 'hello from the page'})}); await r.json(); }"
            " await fetch('app://localhost/done?ms=' + ((performance.now() - t) / n)); })();";
  html += "</script></body></html>";
  return html;
}

void finish(WebKitURISchemeRequest* req, std::string body, const char* mime) {
  auto* copy = g_strdup(body.c_str());
  GInputStream* s = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(body.size()), mime);
  g_object_unref(s);
}

void on_scheme(WebKitURISchemeRequest* req, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(req);
  if (path == "/call") {
    std::string body;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(req)) {
      char buf[4096];
      gssize n;
      while ((n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr)) > 0) body.append(buf, static_cast<size_t>(n));
      g_object_unref(in);
    }
    return finish(req, body.empty() ? "null" : body, "application/json");
  }
  if (path == "/done") {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* ms = std::strstr(uri, "ms=");
    std::printf("page_call_ms=%s\n", ms ? ms + 3 : "?");
    std::fflush(stdout);
    return finish(req, "{}", "application/json");
  }
  finish(req, page(), "text/html");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool hidden = false;
  std::string policy = "default";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hidden") hidden = true;
    else if (a == "--calls" && i + 1 < argc) calls = std::atoi(argv[++i]);
    else if (a == "--policy" && i + 1 < argc) policy = argv[++i];
    else if (a == "--spinner") spinner = true;
    else if (a == "--ticker") ticker = true;
    else if (a == "--spinner-timing" && i + 1 < argc) spinner_timing = argv[++i];
    else { std::fprintf(stderr, "floor_live: unknown option %s\n", a.c_str()); return 2; }
  }
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "app", on_scheme, nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  GtkWidget* wv = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(wv));
  if (policy == "never") webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  else if (policy == "always") webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  else if (policy == "on-demand")
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  gtk_container_add(GTK_CONTAINER(win), wv);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(wv), "app://localhost/index.html");
  if (hidden) gtk_widget_show(wv);
  else gtk_widget_show_all(win);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  g_unix_signal_add(SIGINT, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}
