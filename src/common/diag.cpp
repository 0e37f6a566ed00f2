/*
 * Writes diagnostic lines straight to the standard error descriptor, without stream buffering, and
 * ends the process on a fatal fault.
 */
#include "common/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vmr {

namespace {
void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal interrupted the write before any byte went out, so the same bytes are tried
      // again; other errors drop the rest.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void diag_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  write_all(STDERR_FILENO, line);
}

void fatal_stop(std::string_view message, std::string_view error_text) {
  std::string line(message);
  if (!error_text.empty()) line.append(": ").append(error_text);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
  std::_Exit(101);
}

}  // namespace vmr
