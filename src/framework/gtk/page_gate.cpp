// The page gate: see page_gate.hpp.
#include "framework/gtk/page_gate.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/diag.hpp"
#include "framework/gtk/glib_ref.hpp"

namespace vfw::gtk {

namespace {
// A line longer than this is no question of ours: the connection is dropped.
constexpr size_t kMaxLine = 64 * 1024;

// The pid plus four random 32-bit numbers, each as eight hex digits; part has nine bytes for the
// eight and the closing NUL. The result stays under 60 characters, which matters because open()
// copies it into sun_path without a length check.
std::string random_address() {
  std::string out = "velmora-pages-" + std::to_string(::getpid()) + "-";
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", g_random_int());
    out += part;
  }
  return out;
}
}  // namespace

std::unique_ptr<PageGate> PageGate::open(Judge judge) {
  vmr::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return nullptr;
  const std::string address = random_address();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying starts at index 1, so the zeroed first byte stays NUL and marks the address as
  // abstract. The length passed to bind ends exactly at the last character, because in an abstract
  // address trailing zero bytes would count as part of the name.
  std::memcpy(addr.sun_path + 1, address.data(), address.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 16) != 0)
    return nullptr;
  return std::unique_ptr<PageGate>(new PageGate(std::move(fd), address, std::move(judge)));
}

PageGate::PageGate(vmr::UniqueFd listener, std::string address, Judge judge)
    : listener_(std::move(listener)), address_(std::move(address)), judge_(std::move(judge)) {
  // The source holds a bare pointer to this gate, so the destructor has to remove it before the
  // object goes.
  listen_watch_ = g_unix_fd_add(
      listener_.get(), G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<PageGate*>(self)->accept_all();
        return G_SOURCE_CONTINUE;
      },
      this);
}

PageGate::~PageGate() {
  if (listen_watch_) g_source_remove(listen_watch_);
  for (auto& c : connections_)
    if (c->watch) g_source_remove(c->watch);
}

void PageGate::accept_all() {
  // One wake-up may stand for several waiting clients. The listener does not block, so the loop
  // ends when accept4 finds the queue empty or fails otherwise.
  for (;;) {
    vmr::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) return;
    // Only the program's own user's processes (its web processes) are heard.
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 || cred.uid != ::getuid()) continue;
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    struct Watch {
      PageGate* gate;
      Connection* connection;
    };
    // The watch keeps a raw Connection pointer. It stays good while connections_ grows, because
    // the vector moves only the unique_ptrs and not what they point to.
    c->watch = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, c->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* w = &user_data<Watch>(data);
          if (w->gate->serve(*w->connection)) return G_SOURCE_CONTINUE;
          // The source ends itself by returning G_SOURCE_REMOVE, so its id is cleared first; the
          // erase then destroys the Connection, which must not be touched afterwards.
          w->connection->watch = 0;
          std::erase_if(w->gate->connections_, [&](const auto& p) { return p.get() == w->connection; });
          return G_SOURCE_REMOVE;
        },
        to_user_data(Watch{this, c.get()}), free_user_data<Watch>);
    connections_.push_back(std::move(c));
  }
}

// Does one recv per wake-up; anything left in the socket wakes the watch again. Bytes collect in
// pending until a newline completes a line, so "ask 7 htt" waits for its rest and then gives verb
// "ask", page 7 and the URL.
bool PageGate::serve(Connection& c) {
  char buf[4096];
  ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  c.pending.append(buf, static_cast<size_t>(n));
  for (size_t nl = c.pending.find('\n'); nl != std::string::npos; nl = c.pending.find('\n')) {
    std::string line = c.pending.substr(0, nl);
    c.pending.erase(0, nl + 1);
    // "<verb> <page id> <url>"
    const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) return false;
    const std::string verb = line.substr(0, a);
    if (verb != "ask" && verb != "note") return false;
    char* end = nullptr;
    const std::string id_text = line.substr(a + 1, b - a - 1);
    const unsigned long long page = std::strtoull(id_text.c_str(), &end, 10);
    // An id such as "12x" leaves end at the "x" and drops the connection.
    if (id_text.empty() || *end) return false;
    const bool answer_wanted = verb == "ask";
    const bool go = judge_(page, line.substr(b + 1), answer_wanted);
    // Only "ask" is answered. MSG_NOSIGNAL turns a vanished peer into an error return instead of a
    // SIGPIPE, and a short send counts as broken.
    if (answer_wanted && ::send(c.fd.get(), go ? "1\n" : "0\n", 2, MSG_NOSIGNAL) != 2) return false;
  }
  // Complete lines are already taken out here, so the limit measures only the unfinished one.
  return c.pending.size() <= kMaxLine;
}

}  // namespace vfw::gtk
