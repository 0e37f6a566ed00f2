// The simulated core's state: pairing, status, tasks, results, accounts, events, settings,
// reference fetches. Time-driven changes (login completion, fetch completion, deadlines,
// pairing expiry) are applied lazily at the start of every operation, so the state is always
// consistent with the clock and no background thread touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sim_util.hpp"

namespace sim::core {

using TimePoint = Clock::time_point;

struct Options {
  std::string app_version;              // VMR_APP_VERSION
  std::optional<std::string> api_base;  // --api-base: the web service (for pairing)
  std::string start_state = "online";   // VMR_SIM_STATE
  bool unpaired = false;                // VMR_SIM_UNPAIRED
  std::optional<std::string> tray;      // VMR_SIM_TRAY: forces the status member tray
  std::string diag_dir;                 // where diagnostics packages are written
  long long login_ms = 4000;            // VMR_SIM_LOGIN_MS
  std::string login_result = "ok";      // VMR_SIM_LOGIN_RESULT: ok | failed | never
  long long pair_ttl_s = 600;           // VMR_SIM_PAIR_TTL_S
  std::optional<long long> pair_approve_after_ms;  // VMR_SIM_PAIR_APPROVE_AFTER_MS
  std::optional<std::string> pair_error;           // VMR_SIM_PAIR_ERROR=code[:status[:retry]]
  std::optional<long long> event_every_ms;         // VMR_SIM_EVENT_EVERY_MS
  std::optional<long long> image_bytes;            // VMR_SIM_IMAGE_BYTES
  bool image_chunked = false;                      // VMR_SIM_IMAGE_CHUNKED
  long long fetch_ms = 1500;                       // VMR_SIM_FETCH_MS
  std::string hostname;
};

// One answer of the API.
struct Reply {
  int status = 200;
  json body;                 // used unless no_body or raw is set
  bool no_body = false;      // 204-style empty reply
  std::optional<std::string> raw;  // binary reply (images)
  std::string content_type;
  bool chunked = false;      // send raw without Content-Length

  static Reply ok(json body) {
    Reply r;
    r.body = std::move(body);
    return r;
  }
  static Reply none(int status = 204) {
    Reply r;
    r.status = status;
    r.no_body = true;
    return r;
  }
};

// The error body of the core API.
Reply error_reply(int status, const std::string& code, const std::string& message,
                  std::optional<long long> retry_after = std::nullopt);

class Model {
 public:
  explicit Model(Options opts);

  Reply status();
  Reply tasks();
  Reply results(const std::optional<std::string>& days);
  Reply accounts();
  Reply events_recent(const std::optional<std::string>& limit);
  Reply pause(bool paused);

  Reply pair_get();
  Reply pair_start(const json& body);
  Reply pair_cancel();
  Reply unpair(const json& body);

  Reply account_login(const std::string& id, const json& body);
  Reply account_login_status(const std::string& id);
  Reply account_login_cancel(const std::string& id);
  Reply account_recheck(const std::string& id);
  Reply account_remove_local_login(const std::string& id);

  Reply job_focus(const std::string& id);

  Reply settings_get();
  Reply settings_put(const json& body);

  Reply reference_fetch(const json& body);
  Reply reference_status(const std::string& id);
  Reply reference_cancel(const std::string& id);
  Reply reference_image(const std::string& id, const std::string& n);

  Reply diagnostics();
  Reply self_test();

  // Controls for tests and people (under /__sim/).
  Reply sim_event(const json& body);
  Reply sim_state(const json& body);
  Reply sim_pair(const json& body);

  // The pairing poller (when an API base is known) reads and updates the pending code.
  std::optional<std::string> pending_pair_code();
  void pair_decided(const std::string& code, const std::string& decision, const json& info);

 private:
  struct Account {
    std::string id, platform, name, local_login, binding, bound_device_name;
    std::optional<TimePoint> checked_at;
    std::string login_status = "idle";  // idle | logging_in | logged_in | failed | cancelled
    std::string login_before;           // local_login before the login started
    std::optional<TimePoint> login_done_at;
    bool rebind = false;
    std::string login_message;
  };
  struct Task {
    std::string job_id, platform, account_id, account_name, title, state;
    std::optional<TimePoint> deadline;
  };
  struct Result {
    std::string job_id, platform, account_name, title, outcome;
    TimePoint finished;
  };
  struct Fetch {
    std::string id, input, url, platform, status;  // running | done | failed | cancelled
    TimePoint done_at;
    int images = 0;
  };
  struct Pairing {
    std::string state = "idle";  // idle | pending | approved | denied | expired | error
    std::string code;
    TimePoint started{};
    TimePoint expires{};
    std::string verification_uri;
    std::string message;
    std::string error_code;
  };

  void advance(TimePoint now);
  void seed_paired_data(TimePoint now);
  json account_json(const Account& a) const;
  json task_json(const Task& t) const;
  json status_json() const;
  json pairing_json() const;
  std::string reported_state() const;
  bool paired() const;
  Account* find_account(const std::string& id);
  Task* find_task(const std::string& id);
  void push_event(json ev, TimePoint at);
  void finish_login(Account& a, TimePoint at);
  void decide_pairing(const std::string& code, const std::string& decision, const json& info);

  Options opts_;
  std::mutex mu_;
  TimePoint started_;
  std::string conn_;     // connecting | online | offline | update_required | stopping
  bool paused_ = false;
  bool is_paired_ = true;
  bool revoked_ = false;
  json team_;            // null when unpaired
  json device_;
  std::vector<Account> accounts_;
  std::vector<Task> tasks_;
  std::vector<Result> results_;
  std::deque<json> events_;
  std::int64_t next_event_id_ = 1;
  long long generated_events_ = 0;
  std::map<std::string, Fetch> fetches_;
  Pairing pairing_;
  json settings_;
  int job_counter_ = 100;
};

// Platform labels as the desktop shows them.
std::string platform_label(const std::string& key);

}  // namespace sim::core
