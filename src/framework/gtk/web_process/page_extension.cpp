// The program's web process extension: WebKit loads it into every web process of the backend's
// web context. It holds back each document request of a page's main frame (a link, a `location`
// change, a form post, a redirect) until the UI process's navigation hook has judged it, so a
// destination the hook refuses is never contacted. Frames inside the page and the page's own
// resources are not asked about. See protocol.hpp for the conversation.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"
#include "framework/gtk/web_process/protocol.hpp"

namespace {

namespace gate = vfw::gtk::page_gate;

// The web process's main thread is the only one that uses these.
std::string g_address;     // the gate's abstract socket name
vmr::UniqueFd g_channel;   // connected on the first question

bool connect_channel() {
  if (g_address.empty() || g_address.size() + 1 > sizeof(sockaddr_un::sun_path)) return false;
  vmr::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, g_address.data(), g_address.size());  // abstract: leading NUL
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + g_address.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return false;
  g_channel = std::move(fd);
  return true;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The answer line's first character, or 0 when none came in time.
char read_answer(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gate::kAnswerTimeoutMs);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    line.append(buf, static_cast<size_t>(n));
  }
  return line[0];
}

// Sends one line; a channel found broken before anything was asked is opened once more.
bool send_line(const std::string& line) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!g_channel.valid() && !connect_channel()) return false;
    if (write_all(g_channel.get(), line)) return true;
    g_channel.reset();
  }
  return false;
}

// Whether the request may leave: only a "1" from the gate lets it. No gate, a broken channel or
// no answer in time refuse it.
bool ask(guint64 page, const char* uri) {
  if (!send_line("ask " + std::to_string(page) + " " + uri + "\n")) return false;
  const char answer = read_answer(g_channel.get());
  if (answer == 0) g_channel.reset();  // a late answer must not be read as the next one's
  return answer == '1';
}

std::string_view without_fragment(const char* uri) {
  std::string_view s = uri ? uri : "";
  return s.substr(0, s.find('#'));
}

// A document request of the main frame: its address is the one the page's provisional load
// started with (or, for a redirect, the address that answered with the redirect). Where the
// engine sends fetch metadata, it also says the request is for a top-level document.
bool main_frame_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  if (dest && std::strcmp(dest, "document") != 0) return false;
  const char* page_uri = webkit_web_page_get_uri(page);
  const char* asked = redirected ? webkit_uri_response_get_uri(redirected) : webkit_uri_request_get_uri(request);
  return page_uri && asked && without_fragment(page_uri) == without_fragment(asked);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  if (!main_frame_document(page, request, redirected)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || std::strpbrk(uri, " \r\n") || !ask(webkit_web_page_get_id(page), uri))
    webkit_uri_request_set_uri(request, gate::kRefusedUrl);
  return FALSE;
}

// The engine refuses a navigation to a blob: URL of another origin before any policy is asked;
// its console message is the only trace. The gate hears of it so the hook can judge it too.
void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  constexpr std::string_view kRefused = "Not allowed to load local resource: ";
  if (webkit_console_message_get_source(message) != WEBKIT_CONSOLE_MESSAGE_SOURCE_SECURITY) return;
  const char* text = webkit_console_message_get_text(message);
  if (!text || !std::string_view(text).starts_with(kRefused)) return;
  std::string url(std::string_view(text).substr(kRefused.size()));
  if (!url.starts_with("blob:") || url.find_first_of(" \r\n") != std::string::npos) return;
  (void)send_line("note " + std::to_string(webkit_web_page_get_id(page)) + " " + url + "\n");
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
    g_address = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
