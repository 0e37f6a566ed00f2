#pragma once
// Helpers shared by the GUI test programs: an in-memory asset table, checks and a watchdog.
#include <brotli/encode.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/assets.hpp"

namespace guitest {

inline std::string brotli(const std::string& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(out_size ? out_size : in.size() + 1024, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size, reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "brotli compression failed\n");
    _exit(2);
  }
  out.resize(out_size);
  return out;
}

// An asset table built at run time from plain texts (path -> body).
class Assets {
 public:
  explicit Assets(const std::map<std::string, std::string>& files) {
    for (auto& [path, body] : files) {
      keys_.push_back(path);
      bodies_.push_back(brotli(body));
    }
    for (size_t i = 0; i < keys_.size(); ++i) entries_.push_back(vfw::PackedAsset{keys_[i], bodies_[i]});
    table_.entries = entries_;
  }
  const vfw::AssetTable* table() const { return &table_; }
  void set_page_hashes(std::span<const vfw::PageHashes> hashes) { table_.page_hashes = hashes; }

 private:
  std::deque<std::string> keys_, bodies_;
  std::vector<vfw::PackedAsset> entries_;
  vfw::AssetTable table_;
};

// Failed checks are printed and counted; the program's exit code says whether any failed.
class Checks {
 public:
  void check(bool ok, const std::string& what) {
    std::lock_guard lk(mu_);
    std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok) ++failures_;
  }
  template <class A, class B>
  void equal(const A& got, const B& want, const std::string& what) {
    bool ok = got == want;
    if (!ok) {
      if constexpr (requires(std::ostringstream& os) { os << got; os << want; }) {
        std::ostringstream os;
        os << what << " (got: " << got << ", want: " << want << ")";
        check(false, os.str());
      } else {
        check(false, what);
      }
      return;
    }
    check(true, what);
  }
  int failures() const {
    std::lock_guard lk(mu_);
    return failures_;
  }

 private:
  mutable std::mutex mu_;
  int failures_ = 0;
};

// Ends the process if the test has not finished in time, so that a hang is a failure.
inline void start_watchdog(std::chrono::seconds limit, const char* name) {
  std::thread([limit, name] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "FAIL: %s did not finish within %lld s\n", name, static_cast<long long>(limit.count()));
    _exit(3);
  }).detach();
}

// A one-shot value another thread can wait for.
template <class T>
class Waitable {
 public:
  void set(T v) {
    std::lock_guard lk(mu_);
    if (value_) return;
    value_ = std::move(v);
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// An ACL entry for the local pages of one window.
inline vfw::AclEntry local_entry(const std::string& window) {
  vfw::AclEntry e;
  e.context = vfw::AclEntry::Context::Local;
  e.window_pattern = window;
  e.grant = "test-local";
  return e;
}
inline vfw::AclEntry remote_entry(const std::string& window, const std::string& pattern) {
  vfw::AclEntry e;
  e.context = vfw::AclEntry::Context::Remote;
  e.window_pattern = window;
  e.remote_pattern = pattern;
  e.grant = "test-remote";
  return e;
}

}  // namespace guitest
