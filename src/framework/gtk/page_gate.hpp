#pragma once
// The UI process's end of the conversation with the web process extension (see
// web_process/protocol.hpp): a listening Unix socket on an abstract address, served by the UI
// thread's main loop, so every question is judged on the UI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "common/unique_fd.hpp"

namespace vfw::gtk {

class PageGate {
 public:
  // Judges a main-frame document request of the page `page_id` (true lets it go), or hears of a
  // main-frame navigation the engine refused by itself (`answer_wanted` false; the result is
  // not used).
  using Judge = std::function<bool(uint64_t page_id, const std::string& url, bool answer_wanted)>;

  // Listens on a new abstract address; nullptr when no socket could be had. UI thread.
  static std::unique_ptr<PageGate> open(Judge judge);
  ~PageGate();
  PageGate(const PageGate&) = delete;
  PageGate& operator=(const PageGate&) = delete;

  // The abstract address without its leading NUL, as the extension is told it.
  const std::string& address() const { return address_; }

 private:
  struct Connection {
    vmr::UniqueFd fd;
    guint watch = 0;
    std::string pending;  // what has arrived of the next line
  };
  PageGate(vmr::UniqueFd listener, std::string address, Judge judge);
  void accept_all();
  // False when the connection is done with (closed or broken).
  bool serve(Connection& c);

  vmr::UniqueFd listener_;
  guint listen_watch_ = 0;
  std::string address_;
  Judge judge_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace vfw::gtk
