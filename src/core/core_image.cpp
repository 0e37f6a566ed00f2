#include "core/core_image.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/core_http.hpp"
#include "platform/curl_handles.hpp"
#include "platform/utf8.hpp"

namespace vmr {

namespace {

// An error reply's body is read as text up to the core client's usual reply limit.
constexpr size_t kErrorBodyLimit = kCoreReplyLimit;

struct ImageTransfer {
  CURL* curl = nullptr;
  size_t limit = 0;
  long status = 0;                                   // of the last response head seen
  std::optional<unsigned long long> content_length;  // of the last response head seen
  std::string data;
  bool too_large = false;
  bool error_body_too_long = false;
  // The body ended where its Content-Length said (we stop the transfer there ourselves).
  bool complete = false;
};

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

size_t on_header(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<ImageTransfer*>(userdata);
  const size_t len = size * nmemb;
  std::string_view line(ptr, len);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response head (after an interim 1xx one)
    t->content_length.reset();
    return len;
  }
  if (iequals_prefix(line, "content-length:")) {
    std::string_view value = line.substr(15);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    t->content_length = parse_content_length(value);
    return len;
  }
  if (line == "\r\n" || line == "\n") {  // end of a head
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->status = status;
    if (status >= 200 && status < 400 && t->content_length && *t->content_length > t->limit) {
      t->too_large = true;
      return 0;  // stops before the body is read
    }
    if (status >= 200 && t->content_length && *t->content_length == 0) {
      t->complete = true;
      return 0;
    }
  }
  return len;
}

// Keeps at most what the Content-Length announced; true once that much has arrived.
bool take(ImageTransfer* t, const char* ptr, size_t len, size_t cap) {
  size_t want = cap;
  if (t->content_length && *t->content_length < cap) want = static_cast<size_t>(*t->content_length);
  if (t->data.size() < want) t->data.append(ptr, std::min(len, want - t->data.size()));
  if (t->content_length && t->data.size() >= *t->content_length) t->complete = true;
  return t->complete;
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<ImageTransfer*>(userdata);
  const size_t len = size * nmemb;
  if (t->status >= 400) {
    if (take(t, ptr, len, kErrorBodyLimit + 1)) return 0;
    if (t->data.size() > kErrorBodyLimit) {
      t->error_body_too_long = true;
      return 0;
    }
    return len;
  }
  // At most limit + 1 bytes are kept: one more than the limit is enough to know.
  if (take(t, ptr, len, t->limit + 1)) return 0;
  if (t->data.size() > t->limit) {
    t->too_large = true;
    return 0;
  }
  return len;
}

}  // namespace

std::optional<unsigned long long> parse_content_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  unsigned long long n = 0;
  const unsigned long long max = std::numeric_limits<unsigned long long>::max();
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    n = n > (max - digit) / 10 ? max : n * 10 + digit;
  }
  return n;
}

Result<std::string, CoreCallError> fetch_reference_image(const CoreLink& link, std::string_view path,
                                                         unsigned timeout_secs, size_t limit) {
  auto ep = core_endpoint(link);
  if (!ep) return fail(CoreCallError::unavailable());
  if (!is_header_value(ep->token) || !is_header_value(path)) return fail(CoreCallError::unavailable());

  init_core_curl();
  const platform::CurlEasy handle(curl_easy_init());
  if (!handle) return fail(CoreCallError::unavailable());
  CURL* const curl = handle.get();

  const platform::CurlHeaders headers = bearer_header(ep->token);
  ImageTransfer t;
  t.curl = curl;
  t.limit = limit;

  apply_core_policy(curl, ep->base_url + std::string(path), timeout_secs, /*keep=*/false);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // The Content-Length header is read here, not by curl: one that is not a number is ignored
  // and the body counted as it comes, and a declared length ends the body where it says.
  curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(curl);
  if (t.complete && !t.too_large && !t.error_body_too_long) rc = CURLE_OK;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  if (t.too_large) return fail(CoreCallError::too_large(limit));
  if (status >= 400 && status <= 65535) {
    Json body = nullptr;
    if (rc == CURLE_OK && !t.error_body_too_long && platform::is_valid_utf8(t.data)) {
      Json parsed = Json::parse(t.data, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) body = std::move(parsed);
    }
    return fail(CoreCallError::status(static_cast<uint16_t>(status), std::move(body)));
  }
  if (rc != CURLE_OK || status == 0) return fail(CoreCallError::unavailable());
  // The connection closed before the announced length arrived: a broken read.
  if (t.content_length && !t.complete) return fail(CoreCallError::unavailable());
  return std::move(t.data);
}

}  // namespace vmr
