/*
 * Sends the updater's two GET requests: the manifest is kept in memory, the package is written
 * piece by piece to a new file. Both get their limits through fetch_policy and are judged in the
 * same order, first whether the answer arrived whole, then whether its status is 200. Failures
 * come back as text with no retry here, and a failed download may leave a partial file to the
 * caller.
 */
#include "framework/update_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.hpp"
#include "framework/update_io.hpp"
#include "platform/http_client.hpp"

namespace vfw::update_detail {

namespace fs = std::filesystem;

namespace {

// Filled by position in the braces below, and the first three share a type, so a swapped order
// would still compile: connect, total, stall, then bytes.
struct FetchLimits {
  std::chrono::seconds connect, total, stall;
  uint64_t max_bytes;
};

// The updater's requests: the environment's proxy settings are followed, a download host may
// hand over to a mirror (at most 5 redirects; an https address never leaves https), compressed
// answers are taken, and a body over the limit is refused (by its declared length before it is
// read).
vmr::platform::HttpPolicy fetch_policy(const std::string& user_agent, const FetchLimits& limits) {
  vmr::platform::HttpPolicy p;
  p.connect_timeout = limits.connect;
  p.deadline = limits.total;
  p.stall_limit = limits.stall;
  p.max_redirects = 5;
  p.redirects_keep_https = true;
  p.use_proxy = true;
  p.user_agent = user_agent;
  p.max_body = limits.max_bytes;
  p.refuse_declared_over_max = true;
  p.accept_compressed = true;
  return p;
}

// What a GET that did not end whole says.
std::string fetch_failure(const vmr::platform::HttpAnswer& answer) {
  using End = vmr::platform::HttpAnswer::End;
  if (answer.end == End::out_of_time) return "the overall time limit ran out";
  if (answer.end == End::body_too_large) return "the answer is larger than allowed";
  return answer.error;
}

}  // namespace

Result<std::string> fetch_manifest(const UpdaterOptions& o) {
  vmr::platform::HttpCall call;
  call.url = o.manifest_url;
  auto got = vmr::platform::send_http(
      fetch_policy(o.user_agent, {o.connect_timeout, o.manifest_timeout, o.stall_timeout, o.max_manifest_bytes}),
      call);
  if (!got.complete()) return vmr::fail_text(fetch_failure(got));
  if (got.status != 200) return vmr::fail_text("the manifest answered HTTP " + std::to_string(got.status));
  return std::move(got.body);
}

Status download_package(const std::string& url, const UpdaterOptions& o, const fs::path& file) {
  // O_EXCL makes a name that already exists an error, a link included.
  vmr::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return vmr::fail_text(errno_text("cannot write " + file.string(), errno));
  // Keeps the errno of a failed write, which later calls could overwrite before send_http returns.
  int write_error = 0;
  vmr::platform::HttpSink sink;
  sink.on_body = [&](std::string_view piece) {
    if (write_all(out.get(), piece.data(), piece.size())) return true;
    write_error = errno;
    return false;
  };
  vmr::platform::HttpCall call;
  call.url = url;
  const auto got = vmr::platform::send_http(
      fetch_policy(o.user_agent, {o.connect_timeout, o.download_timeout, o.stall_timeout, o.max_package_bytes}), call,
      sink);
  if (got.end == vmr::platform::HttpAnswer::End::out_of_time) {
    // 1800 seconds read as 30 分钟, while 90 is no whole number of minutes and reads as 90 秒.
    const auto s = o.download_timeout.count();
    return vmr::fail_text("下载更新包超过 " + (s % 60 == 0 ? std::to_string(s / 60) + " 分钟" : std::to_string(s) + " 秒") +
                          "还没有完成，已停止下载");
  }
  // Comes before the complete() check so that a full disk is named as such, not as a broken
  // transfer.
  if (write_error != 0) return vmr::fail_text(errno_text("cannot write " + file.string(), write_error));
  if (!got.complete()) return vmr::fail_text(fetch_failure(got));
  if (got.status != 200) return vmr::fail_text("the package answered HTTP " + std::to_string(got.status));
  // Closed by hand because close can still report a failed write; release() keeps the destructor
  // from closing the descriptor again.
  if (::close(out.release()) != 0) return vmr::fail_text(errno_text("cannot write " + file.string(), errno));
  return {};
}

}  // namespace vfw::update_detail
