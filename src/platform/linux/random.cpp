/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/errors.hpp"

namespace vmr::platform {

Result<std::vector<uint8_t>> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  // No call is made for an `n` of 0.
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_text(os_error_text(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace vmr::platform
