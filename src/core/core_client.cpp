#include "core/core_client.hpp"

#include <algorithm>
#include <memory>
#include <cctype>

#include "common/unique_fd.hpp"
#include "core/core_http.hpp"
#include "platform/utf8.hpp"

using namespace std::chrono_literals;

namespace vmr {

const char* core_call_error_kind_name(CoreCallError::Kind kind) {
  switch (kind) {
    case CoreCallError::Kind::unavailable: return "unavailable";
    case CoreCallError::Kind::bad_response: return "bad_response";
    case CoreCallError::Kind::status: return "status";
    case CoreCallError::Kind::too_large: return "too_large";
  }
  return "unavailable";
}

Json CoreCallError::to_json() const {
  Json j = Json::object();
  j["kind"] = core_call_error_kind_name(kind);
  if (kind == Kind::status) {
    j["code"] = code;
    j["body"] = body;
  } else if (kind == Kind::too_large) {
    j["max"] = max;
  }
  return j;
}

namespace {

// An HTTP method is a token (RFC 9110); anything else could change the request line.
bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// The request target as sent: characters that cannot travel raw in a path or query are
// percent-encoded (UTF-8 bytes), an existing "%xx" is kept, and a fragment is dropped.
std::string encode_target(std::string_view path) {
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  bool in_query = false;
  for (unsigned char c : path) {
    if (c == '?') in_query = true;
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
    if (!in_query) encode = encode || c == '`' || c == '{' || c == '}';
    if (in_query) encode = encode || c == '\'';
    if (encode) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The core's JSON text (valid UTF-8 assumed), or a discarded value.
Json parse_json(std::string_view text) { return Json::parse(text, nullptr, /*allow_exceptions=*/false); }

}  // namespace

namespace {

// One exchange with the core, on a connection of its own.
CoreResult exchange(const CoreEndpoint& ep, std::string_view method, std::string_view path,
                    const std::optional<Json>& body, unsigned timeout_secs) {
  platform::HttpCall call;
  call.method = std::string(method);
  call.url = ep.base_url + encode_target(path);
  call.headers = {bearer_header(ep.token), "Expect:"};
  if (call.method != "HEAD") {
    if (body) {
      call.headers.push_back("Content-Type: application/json");
      call.body = body->dump();
    } else if (call.method != "GET") {
      // No body, but say so: a length of 0 and no content type.
      call.headers.push_back("Content-Type:");
      call.body = std::string();
    }
  }
  const auto answer = platform::send_http(core_policy(timeout_secs, kCoreReplyLimit), call);
  const long status = answer.status;

  if (status >= 400 && status <= 65535) {
    // The error body, when it arrived whole and is JSON text.
    Json err_body = nullptr;
    if (answer.complete() && platform::is_valid_utf8(answer.body)) {
      Json parsed = parse_json(answer.body);
      if (!parsed.is_discarded()) err_body = std::move(parsed);
    }
    return fail(CoreCallError::status(static_cast<uint16_t>(status), std::move(err_body)));
  }
  if (status == 204) return Json(nullptr);
  if (!answer.complete() || status == 0) return fail(CoreCallError::unavailable());
  if (!platform::is_valid_utf8(answer.body)) return fail(CoreCallError::unavailable());
  const std::string_view text = platform::trim_unicode_space(answer.body);
  if (text.empty()) return Json(nullptr);
  Json value = parse_json(text);
  if (value.is_discarded()) return fail(CoreCallError::bad_response());
  return value;
}

}  // namespace

CoreResult core_request(const CoreLink& link, std::string_view method, std::string_view path,
                        const std::optional<Json>& body, unsigned timeout_secs) {
  auto ep = core_endpoint(link);
  if (!ep) return fail(CoreCallError::unavailable());
  if (!is_http_token(method) || !is_header_value(ep->token)) return fail(CoreCallError::unavailable());
  return exchange(*ep, method, path, body, timeout_secs);
}

unsigned core_call_timeout(std::string_view path) {
  if (path.find("/recheck") != std::string_view::npos) return 200;
  if (path.find("/self-test") != std::string_view::npos) return 200;
  if (path.find("/diagnostics") != std::string_view::npos) return 120;
  return 15;
}

namespace {

// A "." or ".." segment (also percent-encoded, or with "\" as separator) in the path part:
// HTTP clients resolve those, which would carry the request out of "/v1/".
bool has_dot_segment(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string seg(path.substr(start, end - start));
    std::transform(seg.begin(), seg.end(), seg.begin(), [](unsigned char c) { return std::tolower(c); });
    if (seg == "." || seg == ".." || seg == "%2e" || seg == "%2e%2e" || seg == ".%2e" || seg == "%2e.") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

CoreResult core_call_checked(const CoreLink& link, std::string_view caller_window_label, std::string_view method,
                             std::string_view path, const std::optional<Json>& body) {
  if (caller_window_label != "local") return fail(CoreCallError::bad_response());
  if (path.size() < 4 || path.substr(0, 4) != "/v1/" || has_dot_segment(path)) {
    return fail(CoreCallError::bad_response());
  }
  std::optional<Json> sent_body;
  if (body && !body->is_null()) sent_body = *body;
  return core_request(link, method, path, sent_body, core_call_timeout(path));
}

bool wait_core_exit(CoreLink& link, unsigned seconds) {
  Clock& clock = link.clock();
  const auto deadline = clock.now() + std::chrono::seconds(seconds);
  while (clock.now() < deadline) {
    UniqueFd exit_fd;
    {
      auto child = link.child.lock();
      if (!*child) return true;
      auto st = (*child)->try_wait();
      if (st && st->has_value()) return true;
      exit_fd = UniqueFd::dup_of((*child)->exit_fd());
    }
    // Wakes as soon as the core ends; without a process descriptor, looks every 100 ms.
    if (exit_fd.valid()) (void)clock.wait_readable(exit_fd.get(), deadline - clock.now());
    else clock.sleep_for(100ms);
  }
  return false;
}

void release_core_process(CoreLink& link) {
  {
    auto in = link.child_stdin.lock();
    in->close();
  }
  auto child = link.child.lock();
  if (*child) {
    (void)(*child)->terminate();
    (void)(*child)->wait();
    child->reset();
  }
}

void shutdown_core(CoreLink& link, const platform::EnvLookup& env) {
  link.shutting_down.store(true);
  if (env("VMR_CORE_URL")) return;  // an external core keeps running
  if (core_endpoint(link)) {
    (void)core_request(link, "POST", "/v1/shutdown", std::nullopt, 2);
    if (!wait_core_exit(link, 5)) (void)core_request(link, "POST", "/v1/shutdown", std::nullopt, 2);
  }
  {
    auto in = link.child_stdin.lock();
    in->close();
  }
  (void)wait_core_exit(link, 3);
  release_core_process(link);
}

}  // namespace vmr
