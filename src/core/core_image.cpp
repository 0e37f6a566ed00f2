#include "core/core_image.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>

#include "core/core_http.hpp"
#include "platform/utf8.hpp"

namespace vmr {

namespace {

// An error reply's body is read as text up to the core client's usual reply limit.
constexpr size_t kErrorBodyLimit = kCoreReplyLimit;

struct ImageTransfer {
  size_t limit = 0;
  long status = 0;                                   // of the last response head seen
  std::optional<unsigned long long> content_length;  // of the last response head seen
  std::string data;
  bool too_large = false;
  bool error_body_too_long = false;
  // The body ended where its Content-Length said (we stop the transfer there ourselves).
  bool complete = false;
};

// At the end of each response head: a declared length over the limit stops before the body is
// read, and a declared empty body is complete at once.
bool on_head(ImageTransfer* t, const platform::HttpHead& head) {
  t->status = head.status;
  t->content_length.reset();
  if (auto range = head.headers->equal_range("content-length"); range.first != range.second)
    t->content_length = parse_content_length(std::prev(range.second)->second);
  if (head.status >= 200 && head.status < 400 && t->content_length && *t->content_length > t->limit) {
    t->too_large = true;
    return false;
  }
  if (head.status >= 200 && t->content_length && *t->content_length == 0) {
    t->complete = true;
    return false;
  }
  return true;
}

// Keeps at most what the Content-Length announced; true once that much has arrived.
bool take(ImageTransfer* t, std::string_view piece, size_t cap) {
  size_t want = cap;
  if (t->content_length && *t->content_length < cap) want = static_cast<size_t>(*t->content_length);
  if (t->data.size() < want) t->data.append(piece.substr(0, want - t->data.size()));
  if (t->content_length && t->data.size() >= *t->content_length) t->complete = true;
  return t->complete;
}

bool on_body(ImageTransfer* t, std::string_view piece) {
  if (t->status >= 400) {
    if (take(t, piece, kErrorBodyLimit + 1)) return false;
    if (t->data.size() > kErrorBodyLimit) {
      t->error_body_too_long = true;
      return false;
    }
    return true;
  }
  // At most limit + 1 bytes are kept: one more than the limit is enough to know.
  if (take(t, piece, t->limit + 1)) return false;
  if (t->data.size() > t->limit) {
    t->too_large = true;
    return false;
  }
  return true;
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

  ImageTransfer t;
  t.limit = limit;
  platform::HttpCall call;
  call.url = ep->base_url + std::string(path);
  call.headers = {bearer_header(ep->token)};
  // The Content-Length header is read here, not by the client: one that is not a number is
  // ignored and the body counted as it comes, and a declared length ends the body where it says.
  platform::HttpPolicy policy = core_policy(timeout_secs, /*max_body=*/0);
  policy.ignore_content_length = true;
  platform::HttpSink sink;
  sink.on_head = [&t](const platform::HttpHead& head) { return on_head(&t, head); };
  sink.on_body = [&t](std::string_view piece) { return on_body(&t, piece); };
  const auto answer = platform::send_http(policy, call, sink);
  const bool whole = answer.complete() || (t.complete && !t.too_large && !t.error_body_too_long);
  const long status = answer.status;

  if (t.too_large) return fail(CoreCallError::too_large(limit));
  if (status >= 400 && status <= 65535) {
    Json body = nullptr;
    if (whole && !t.error_body_too_long && platform::is_valid_utf8(t.data)) {
      Json parsed = Json::parse(t.data, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) body = std::move(parsed);
    }
    return fail(CoreCallError::status(static_cast<uint16_t>(status), std::move(body)));
  }
  if (!whole || status == 0) return fail(CoreCallError::unavailable());
  // The connection closed before the announced length arrived: a broken read.
  if (t.content_length && !t.complete) return fail(CoreCallError::unavailable());
  return std::move(t.data);
}

}  // namespace vmr
