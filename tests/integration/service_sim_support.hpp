/*
 * Runs the simulator as a child process and talks to it over HTTP. Starting it spawns the process,
 * hands its stderr to a background thread and reads stdout until a line announces the port; that
 * port then forms the base URL for the admin calls and the request-log queries. Stopping it, at
 * the latest on destruction, ends the child and then joins the thread.
 */
#pragma once
// The web-service simulator as a real child process on 127.0.0.1, with its admin endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/http_agent.hpp"
#include "platform/child_process.hpp"

namespace vmr::test {

inline const char* service_sim_path() { return VMR_BUILD_DIR "/sim/service-sim"; }

class ServiceSim {
 public:
  ~ServiceSim() { stop(); }

  // Starts it on an ephemeral port and waits for its ready line (10 s at most).
  bool start(std::vector<std::string> extra = {}) {
    // A second start needs a stop() first: assigning to drain_ while it still holds a joinable
    // thread would call std::terminate.
    platform::SpawnRequest req;
    req.program = service_sim_path();
    req.args = {"--port", "0", "--exit-on-eof"};
    for (auto& a : extra) req.args.push_back(std::move(a));
    auto child = platform::ChildProcess::spawn(req);
    if (!child) return false;
    child_ = std::move(*child);
    stdout_ = child_->take_stdout();
    // Its log goes nowhere, but is read so that a full pipe never stops the simulator.
    drain_ = std::thread([err = child_->take_stderr()]() mutable {
      char buf[4096];
      for (;;) {
        auto n = err.read(buf, sizeof buf);
        if (!n || *n == 0) return;
      }
    });
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      char c = 0;
      auto n = stdout_.read(&c, 1);
      if (!n || *n == 0) return false;
      if (c != '\n') {
        line += c;
        continue;
      }
      // A line such as SERVICE-SIM-READY {"port": 4321} sets port_ to 4321. Other lines are
      // dropped, and so is malformed JSON, which parses without throwing to a value that is not an
      // object.
      const std::string prefix = "SERVICE-SIM-READY ";
      if (line.rfind(prefix, 0) == 0) {
        auto j = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
        if (j.is_object() && j.contains("port")) {
          port_ = j["port"].get<int>();
          return true;
        }
      }
      line.clear();
    }
    return false;
  }

  void stop() {
    if (!child_) return;
    // With --exit-on-eof, closing stdin is the request to exit, so it must come before the wait.
    child_->close_stdin();
    (void)child_->wait_for(std::chrono::seconds(5));
    child_->release();
    child_.reset();
    // Joined last, because the thread returns only when its read of stderr fails or reaches the
    // end.
    if (drain_.joinable()) drain_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // POST to an admin endpoint; the JSON answer, or null.
  nlohmann::json admin(const std::string& path, const nlohmann::json& body) const {
    HttpRequest req;
    req.method = "POST";
    req.url = origin() + path;
    req.body = body.dump();
    auto r = http_send(agent(), req);
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  nlohmann::json requests() const {
    HttpRequest req;
    req.url = origin() + "/__admin/requests";
    auto r = http_send(agent(), req);
    if (!r || r->status != 200) return nullptr;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_object() && j.contains("requests")) return j["requests"];
    return j;
  }

  nlohmann::json last_request_body(const std::string& path) const {
    nlohmann::json last = nullptr;
    // Later matches overwrite earlier ones, so the last in the list wins. Null if none matches.
    for (const auto& r : requests()) {
      if (r.value("path", "") == path) last = r["body"];
    }
    return last;
  }

  size_t count_requests(const std::string& path) const {
    size_t n = 0;
    // A null list has no elements, so a failed fetch also counts as 0.
    for (const auto& r : requests()) n += r.value("path", "") == path;
    return n;
  }

 private:
  static HttpAgent agent() {
    HttpAgent a;
    a.user_agent = "signin-test";
    return a;
  }
  std::unique_ptr<platform::ChildProcess> child_;
  platform::PipeHandle stdout_;
  std::thread drain_;
  int port_ = 0;
};

}  // namespace vmr::test
