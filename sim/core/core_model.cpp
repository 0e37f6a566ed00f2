/*
 * Simulates, in memory, a background service that receives publishing jobs for social media
 * accounts, and answers its requests with ready-made data. There is no timer thread: a typical
 * handler takes mu_, calls advance() to apply whatever has fallen due since the last call, then
 * reads or changes the state and returns a Reply. Helpers such as advance(), status_json(),
 * find_account() and decide_pairing() do not lock, so their caller must already hold mu_. Pairing
 * is the main switch: seed_paired_data() fills the team, device, accounts and jobs when it
 * happens, and unpairing clears most of that again. Changes worth reporting go through
 * push_event() into one bounded log, and the sim_ methods let a test force states, events and
 * pairing decisions.
 */
#include "core_model.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "common/png.hpp"

namespace sim::core {

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// The map is a function-local static, so it is built once on first use, with thread-safe
// initialisation, and the returned reference stays valid until the program exits.
const std::map<std::string, std::string>& labels() {
  static const std::map<std::string, std::string> m = {
      {"xiaohongshu", "小红书"}, {"douyin", "抖音"},       {"wechat_channels", "视频号"},
      {"wechat_official", "公众号"}, {"weibo", "微博"},    {"baijiahao", "百家号"},
      {"kuaishou", "快手"},      {"bilibili", "B站"},
  };
  return m;
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

json opt_time(const std::optional<TimePoint>& t) { return t ? json(iso_time(*t)) : json(nullptr); }

// Takes the value of reported_state(), not the raw conn_, so a pause is already folded in.
// "unpaired" has no branch of its own and gets the last label, as would an unknown state.
const char* state_label(const std::string& state) {
  if (state == "online") return "在线";
  if (state == "connecting") return "正在连接";
  if (state == "offline") return "未连接";
  if (state == "paused") return "已暂停接收任务";
  if (state == "update_required") return "需要更新";
  if (state == "stopping") return "正在停止";
  if (state == "revoked") return "已在控制台断开";
  if (state == "pairing") return "等待配对";
  return "未连接到Velmora";
}

// Lists the states that imply an existing pairing; "pairing", "revoked" and "unpaired" are left
// out on purpose. "paused" is accepted here as input, but conn_ never holds it: the constructor
// and sim_state() turn it into conn_ "online" plus paused_ set.
bool is_paired_state(const std::string& s) {
  return s == "connecting" || s == "online" || s == "offline" || s == "paused" ||
         s == "update_required" || s == "stopping";
}

// Body members that must be booleans when present.
std::optional<bool> bool_member(const json& body, const char* key, bool* bad) {
  // A missing key and an explicit null both count as "not given", so callers can apply their
  // default with value_or().
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::nullopt;
  // bad is only ever set, never cleared, so the caller has to start it at false and test it after
  // the call.
  if (!body[key].is_boolean()) {
    *bad = true;
    return std::nullopt;
  }
  return body[key].get<bool>();
}

std::string pair_code() {
  // The alphabet has exactly 32 symbols and leaves out I, O, 0 and 1, which are easy to mix up
  // when a person types the code.
  static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string raw = random_bytes(8);
  std::string out;
  // 256 is a multiple of 32, so the remainder favours no symbol. A byte of 200 gives 200 % 32 = 8,
  // which is J. Changing the alphabet's length means changing the 32 as well and would lose this
  // evenness unless the new length divides 256.
  for (unsigned char c : raw) out.push_back(alphabet[c % 32]);
  return out;
}

}  // namespace

// An unknown key comes back unchanged, so a platform without a label still shows something
// readable instead of an empty text.
std::string platform_label(const std::string& key) {
  auto it = labels().find(key);
  return it == labels().end() ? key : it->second;
}

// Builds the one error shape the handlers share. retry_after is present in every error body and is
// null when no wait time was given, so clients need not test whether the key exists.
Reply error_reply(int status, const std::string& code, const std::string& message,
                  std::optional<long long> retry_after) {
  Reply r;
  r.status = status;
  r.body = {{"error",
             {{"code", code},
              {"message", message},
              {"retry_after", retry_after ? json(*retry_after) : json(nullptr)}}}};
  return r;
}

// Runs before other threads can see the object, so it calls push_event() and seed_paired_data()
// without taking mu_. One value of now serves the whole setup, which keeps the ages of the seeded
// entries consistent with each other.
Model::Model(Options opts) : opts_(std::move(opts)), started_(Clock::now()) {
  const TimePoint now = started_;
  settings_ = {{"max_concurrency", 2},
               {"browser", "auto"},
               {"browser_detected", "msedge"},
               {"cache_limit_gb", 5},
               {"cache_used_bytes", 1288490188LL}};

  std::string st = opts_.start_state;
  // A paused start is stored as two facts, a working connection and a pause flag, because
  // reported_state() derives "paused" from that pair.
  if (st == "paused") {
    conn_ = "online";
    paused_ = true;
  } else if (is_paired_state(st)) {
    conn_ = st;
  } else {
    // Start states without a pairing also set conn_ to "online". That stays invisible while
    // is_paired_ is false, since reported_state() looks at conn_ only when paired.
    conn_ = "online";
  }
  // The unpaired option overrides a start state that would otherwise imply a pairing.
  is_paired_ = is_paired_state(st) && !opts_.unpaired;
  revoked_ = st == "revoked";

  // A few older log lines, as a core that has been running for a while has them.
  struct Seed {
    int minutes_ago;
    json ev;
  };
  // Ordered from oldest to newest, because push_event() numbers entries in call order and the ids
  // should rise with the timestamps.
  const std::vector<Seed> seeds = {
      {26 * 60, {{"event", "status"}, {"state_label", "在线"}}},
      {25 * 60, {{"event", "job_received"}, {"platform", "douyin"}, {"account_name", "抖音官方号"}, {"title", "城市夜景延时"}}},
      {24 * 60, {{"event", "job_finished"}, {"platform", "douyin"}, {"account_name", "抖音官方号"}, {"title", "城市夜景延时"}, {"outcome", "succeeded"}}},
      {20 * 60, {{"event", "login_check"}, {"platform", "douyin"}, {"account_name", "抖音官方号"}, {"ok", false}, {"status", "expired"}}},
      {4 * 60, {{"event", "job_received"}, {"platform", "weibo"}, {"account_name", "微博小编"}, {"title", "新品预告九宫格"}}},
      {3 * 60, {{"event", "job_finished"}, {"platform", "weibo"}, {"account_name", "微博小编"}, {"title", "新品预告九宫格"}, {"outcome", "failed"}, {"message", "图片上传失败，平台返回：网络繁忙"}}},
      {90, {{"event", "job_received"}, {"platform", "xiaohongshu"}, {"account_name", "小红薯日常"}, {"title", "早餐打卡"}}},
      {60, {{"event", "job_finished"}, {"platform", "xiaohongshu"}, {"account_name", "小红薯日常"}, {"title", "早餐打卡"}, {"outcome", "succeeded"}}},
      {20, {{"event", "login_check"}, {"platform", "weibo"}, {"account_name", "微博小编"}, {"ok", true}, {"status", "expiring"}}},
      {5, {{"event", "job_received"}, {"platform", "xiaohongshu"}, {"account_name", "小红薯日常"}, {"title", "春季新品上架｜三款配色怎么选"}}},
      {2, {{"event", "assisted_publish_waiting"}, {"platform", "xiaohongshu"}, {"account_name", "小红薯日常"}, {"title", "春季新品上架｜三款配色怎么选"}}},
  };
  for (const auto& s : seeds) {
    json ev = s.ev;
    ev["notify"] = false;
    push_event(ev, now - minutes(s.minutes_ago));
  }

  if (is_paired_) {
    seed_paired_data(now);
  } else if (st == "pairing") {
    // Starts with a code already waiting, as if pair_start() had been called; advance() then
    // approves or expires it from these two times.
    pairing_.state = "pending";
    pairing_.code = pair_code();
    pairing_.started = now;
    pairing_.expires = now + seconds(opts_.pair_ttl_s);
  }
}

// Called from the constructor, decide_pairing() and sim_state() when a pairing begins. It
// overwrites the team, device, jobs and results, so a caller with its own team or device must set
// them afterwards.
void Model::seed_paired_data(TimePoint now) {
  team_ = {{"id", "team_7f3a21"}, {"name", "星河传媒"}};
  device_ = {{"id", "dev_" + random_hex(6)}, {"name", opts_.hostname}};
  // One character short of a full UUID: each account appends its own digit, so the six ids differ
  // only in the last place.
  const std::string id = "5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c0";
  auto acc = [](std::string aid, std::string platform, std::string name, std::string local,
                std::string binding, std::string bound, std::optional<TimePoint> checked) {
    Account a;
    a.id = std::move(aid);
    a.platform = std::move(platform);
    a.name = std::move(name);
    a.local_login = std::move(local);
    a.binding = std::move(binding);
    a.bound_device_name = std::move(bound);
    a.checked_at = checked;
    return a;
  };
  // Accounts survive unpairing, so they are seeded only the first time. Pairing again therefore
  // keeps the login states and bindings the user had reached, while the jobs and results below
  // start over.
  if (accounts_.empty()) {
    accounts_ = {
        acc(id + "1", "xiaohongshu", "小红薯日常", "logged_in", "this_device", "", now - 2h),
        acc(id + "2", "douyin", "抖音官方号", "expired", "this_device", "", now - 20h),
        acc(id + "3", "weibo", "微博小编", "expiring", "this_device", "", now - 20min),
        acc(id + "4", "bilibili", "B站UP主", "missing", "this_device", "", std::nullopt),
        acc(id + "5", "wechat_channels", "视频号助手", "missing", "other_device", "前台电脑", now - 72h),
        acc(id + "6", "kuaishou", "快手小店", "unknown", "this_device", "", std::nullopt),
    };
  }
  // Only the job that waits for the user has a deadline. If nobody acts within 15 minutes,
  // advance() moves it to the results as "manual"; the other three stay in their state.
  tasks_ = {
      {"job_0001", "xiaohongshu", id + "1", "小红薯日常", "春季新品上架｜三款配色怎么选",
       "waiting_for_you", now + 15min},
      {"job_0002", "weibo", id + "3", "微博小编", "周末探店合集", "running", std::nullopt},
      {"job_0003", "bilibili", id + "4", "B站UP主", "开箱视频：新款耳机", "queued", std::nullopt},
      {"job_0004", "kuaishou", id + "6", "快手小店", "直播预告", "queued", std::nullopt},
  };
  // The ages are spread so that the days filter of results() has a visible effect: with the
  // default of 7 days, or 168 hours, the entry from 120 hours ago is listed and the one from 200
  // hours ago is not.
  results_ = {
      {"job_0090", "xiaohongshu", "小红薯日常", "早餐打卡", "succeeded", now - 1h},
      {"job_0089", "weibo", "微博小编", "新品预告九宫格", "failed", now - 3h},
      {"job_0088", "douyin", "抖音官方号", "城市夜景延时", "success", now - 24h},
      {"job_0087", "bilibili", "B站UP主", "周末vlog", "manual_required", now - 30h},
      {"job_0086", "wechat_channels", "视频号助手", "门店开业", "canceled", now - 72h},
      {"job_0085", "xiaohongshu", "小红薯日常", "穿搭分享", "succeeded", now - 120h},
      {"job_0080", "weibo", "微博小编", "旧活动回顾", "succeeded", now - 200h},
  };
}

bool Model::paired() const { return is_paired_; }

// Combines the pairing, connection and pause flags into the single state clients see. A pending
// pairing code hides an earlier revocation, so "revoked" shows only while no new pairing is in
// progress.
std::string Model::reported_state() const {
  if (!is_paired_) {
    if (pairing_.state == "pending") return "pairing";
    return revoked_ ? "revoked" : "unpaired";
  }
  // A pause shows only over a working connection. A paused device that is offline reports
  // "offline", since that is the more pressing fact, and the paused field of the status still
  // tells the rest.
  if (paused_ && conn_ == "online") return "paused";
  return conn_;
}

// Caller holds mu_. Sets id and ts itself, overwriting any given, and makes sure notify is
// present. The log keeps the newest 2000 entries and drops from the front, so ids keep rising but
// the oldest ones disappear. Entries are in order of arrival, which can differ from the order of
// ts, because advance() logs events under the time they fell due.
void Model::push_event(json ev, TimePoint at) {
  ev["id"] = next_event_id_++;
  ev["ts"] = iso_time(at);
  if (!ev.contains("notify")) ev["notify"] = false;
  events_.push_back(std::move(ev));
  while (events_.size() > 2000) events_.pop_front();
}

// Gives null when unpaired even though the accounts are still stored, so handlers answer 404 then.
// Ids match without regard to case. The pointer leads into accounts_ and is good only while mu_ is
// held.
Model::Account* Model::find_account(const std::string& id) {
  if (!is_paired_) return nullptr;
  const std::string want = lower(id);
  for (auto& a : accounts_) {
    if (lower(a.id) == want) return &a;
  }
  return nullptr;
}

// Has no pairing check, because unpair() and sim_state() empty tasks_ when the pairing ends. The
// pointer is invalid after any erase from tasks_, which advance() may do, so look the job up after
// calling advance().
Model::Task* Model::find_task(const std::string& id) {
  for (auto& t : tasks_) {
    if (t.job_id == id) return &t;
  }
  return nullptr;
}

// Ends a running login the way login_result says; any value but "failed" that gets here counts as
// success. at is taken by value, which matters because advance() passes the account's own
// login_done_at and that field is reset before at is used for the event.
void Model::finish_login(Account& a, TimePoint at) {
  json ev = {{"event", "login_finished"}, {"notify", true},       {"account_id", a.id},
             {"platform", a.platform},    {"account_name", a.name}};
  if (opts_.login_result == "failed") {
    a.login_status = "failed";
    // A failed scan must not cost the user the earlier login state, so the value saved by
    // account_login() comes back. The binding is left alone as well.
    a.local_login = a.login_before;
    a.login_message = "扫码登录没有完成：二维码已过期";
    ev["ok"] = false;
    ev["code"] = "login_failed";
    ev["message"] = a.login_message;
  } else {
    a.login_status = "logged_in";
    a.local_login = "logged_in";
    // A finished login moves the account to this computer, which completes a rebind that
    // account_login() allowed. Until this point the account still counts as bound to the other
    // device.
    a.binding = "this_device";
    a.bound_device_name.clear();
    a.checked_at = at;
    a.login_message = "扫码登录成功";
    ev["ok"] = true;
    ev["message"] = a.login_message;
  }
  a.login_done_at.reset();
  push_event(ev, at);
}

// Brings the state up to now; caller holds mu_. Work that fell due between two calls is applied
// late but stamped with its due time where it is logged here, so clients that poll rarely still
// see plausible times. Calling it twice with the same time finds little or nothing left to do.
void Model::advance(TimePoint now) {
  // Logins whose scan "happens" now.
  for (auto& a : accounts_) {
    if (a.login_status == "logging_in" && a.login_done_at && *a.login_done_at <= now) {
      // A login due at 10:00:05 but first noticed at 10:00:30 is logged as finished at 10:00:05.
      finish_login(a, *a.login_done_at);
    }
  }
  // Reference fetches that are done.
  for (auto& [id, f] : fetches_) {
    if (f.status == "running" && f.done_at <= now) {
      // Input without a link still runs for the full fetch time and fails only here, so the client
      // sees "running" first in both cases.
      f.status = f.url.empty() ? "failed" : "done";
    }
  }
  // Jobs that waited for the user too long become manual.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    bool waiting = it->state == "waiting_for_you" || it->state == "human_verification";
    if (waiting && it->deadline && *it->deadline <= now) {
      bool human = it->state == "human_verification";
      // The result and the event read the job through the iterator, so both have to be made before
      // the erase. They carry the deadline as their time, not the moment of this call.
      results_.push_back({it->job_id, it->platform, it->account_name, it->title, "manual", *it->deadline});
      push_event({{"event", human ? "human_verification_timeout" : "assisted_publish_timeout"},
                  {"notify", true}, {"job_id", it->job_id}, {"platform", it->platform},
                  {"account_name", it->account_name}, {"title", it->title}},
                 *it->deadline);
      // erase() returns the next element; advancing the old iterator instead would use one that is
      // no longer valid.
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Pairing codes expire; a configured automatic approval happens.
  if (pairing_.state == "pending") {
    // Approval is tested before expiry. If both times have passed since the last call, the code
    // counts as approved.
    if (opts_.pair_approve_after_ms &&
        pairing_.started + milliseconds(*opts_.pair_approve_after_ms) <= now) {
      // Passing the current code makes the match inside decide_pairing() certain, and the empty
      // object leaves the seeded team and device in place.
      decide_pairing(pairing_.code, "approved", json::object());
    } else if (pairing_.expires <= now) {
      pairing_.state = "expired";
    }
  }
  // Generated notification events.
  if (opts_.event_every_ms && *opts_.event_every_ms > 0 && is_paired_) {
    // Counts how many events should exist since start. With a period of 500 ms and 1800 ms
    // elapsed, due is 3, and the events are stamped 500, 1000 and 1500 ms after start. The count
    // runs from started_, not from the pairing, so a late pairing brings a batch of earlier ones.
    long long due = duration_cast<milliseconds>(now - started_).count() / *opts_.event_every_ms;
    static const char* platforms[] = {"douyin", "xiaohongshu", "weibo", "bilibili"};
    int made = 0;
    // At most 100 events are made per call, so a short period or a long idle time cannot make one
    // request slow. The rest follow on later calls, because generated_events_ remembers how far
    // this got.
    while (generated_events_ < due && made < 100) {
      ++generated_events_;
      ++made;
      const char* p = platforms[generated_events_ % 4];
      std::string title = "自动生成的任务 " + std::to_string(generated_events_);
      push_event({{"event", "job_finished"}, {"notify", true}, {"platform", p},
                  {"account_name", "测试账号"}, {"title", title}, {"outcome", "succeeded"},
                  {"message", "「" + title + "」已发布"}},
                 started_ + milliseconds(generated_events_ * *opts_.event_every_ms));
    }
  }
}

// The other device's name is given only while the account is bound there; otherwise the field is
// null, whatever bound_device_name holds.
json Model::account_json(const Account& a) const {
  return {{"account_id", a.id},
          {"platform", a.platform},
          {"display_name", a.name},
          {"local_login", a.local_login},
          {"binding", a.binding},
          {"bound_device_name", a.binding == "other_device" ? json(a.bound_device_name) : json(nullptr)},
          {"last_checked_at", opt_time(a.checked_at)}};
}

json Model::task_json(const Task& t) const {
  return {{"job_id", t.job_id},
          {"platform", t.platform},
          {"account_id", t.account_id},
          {"account_name", t.account_name},
          {"title", t.title},
          {"state", t.state},
          {"deadline_at", opt_time(t.deadline)}};
}

// Expects mu_ to be held and advance() to have run, or it would show expired waits as still open.
// The job and account lists are looked at only when paired, since accounts_ stays filled after
// unpairing.
json Model::status_json() const {
  const std::string state = reported_state();
  json waiting = json::array();
  json attention = json::array();
  int inflight = 0;
  if (is_paired_) {
    for (const auto& t : tasks_) {
      // Everything that has left the queue counts, including jobs that wait for the user. The
      // seeded jobs give 2: one waiting and one running, with two still queued.
      if (t.state != "queued") ++inflight;
      if (t.state == "waiting_for_you" || t.state == "human_verification") {
        bool human = t.state == "human_verification";
        waiting.push_back({{"job_id", t.job_id},
                           {"platform", t.platform},
                           {"account_id", t.account_id},
                           {"account_name", t.account_name},
                           {"title", t.title},
                           {"message", human ? "平台要求验证，请在浏览器里完成"
                                             : "内容已填好，请核对后点「发布」"},
                           {"deadline_at", opt_time(t.deadline)},
                           {"kind", human ? "human_verification" : "assisted_publish"}});
      }
    }
    if (conn_ == "update_required") {
      attention.push_back({{"code", "update_required"}, {"message", "请更新到最新版"}});
    }
    for (const auto& a : accounts_) {
      // An expired login on another computer is not reported, because it cannot be renewed here
      // without a rebind.
      if (a.local_login == "expired" && a.binding != "other_device") {
        attention.push_back({{"code", "login_expired"},
                             {"account_id", a.id},
                             {"platform", a.platform},
                             {"account_name", a.name},
                             {"message", platform_label(a.platform) + " · " + a.name + " 要重新扫码登录"}});
      }
    }
  }
  std::string tray;
  // The order of these tests is the priority: no usable connection beats a problem, and a problem
  // beats a waiting job. With the seeded data the tray is red, not yellow, because one account has
  // an expired login while another has a job waiting.
  if (state != "online" && state != "paused" && state != "update_required") {
    tray = "grey";
  } else if (!attention.empty()) {
    tray = "red";
  } else if (!waiting.empty()) {
    tray = "yellow";
  } else {
    tray = "green";
  }
  // A forced colour replaces the computed one completely. It comes from the options or from
  // sim_state(), which can also remove it.
  if (opts_.tray) tray = *opts_.tray;
  return {{"state", state},
          {"state_label", state_label(state)},
          {"paused", paused_ && is_paired_},
          {"update_required", is_paired_ && conn_ == "update_required"},
          {"tray", tray},
          {"team", team_},
          {"device", device_},
          {"attention", attention},
          {"waiting_for_you", waiting},
          {"inflight", inflight},
          {"app_version", opts_.app_version},
          {"core_version", "sim-1"},
          {"server_time", iso_now()}};
}

Reply Model::status() {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  return Reply::ok(status_json());
}

Reply Model::tasks() {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  json list = json::array();
  if (is_paired_) {
    for (const auto& t : tasks_) list.push_back(task_json(t));
  }
  return Reply::ok({{"tasks", list}});
}

// Checks its argument before taking mu_, so bad input costs no lock. Unlike tasks() and
// accounts(), it does not look at the pairing, so past results stay readable after unpairing.
Reply Model::results(const std::optional<std::string>& days_text) {
  long long days = 7;
  if (days_text) {
    auto d = parse_int(*days_text);
    if (!d || *d < 1 || *d > 90) {
      return error_reply(400, "invalid_argument", "days 必须是 1 到 90 的整数");
    }
    days = *d;
  }
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  // Pointers avoid copying the texts. They stay good because mu_ is held to the end and results_
  // does not change after advance().
  std::vector<const Result*> picked;
  for (const auto& r : results_) {
    if (r.finished >= now - hours(24 * days)) picked.push_back(&r);
  }
  // Needed because the seeds are stored newest first while advance() appends newer entries at the
  // end.
  std::sort(picked.begin(), picked.end(),
            [](const Result* a, const Result* b) { return a->finished > b->finished; });
  json list = json::array();
  for (const auto* r : picked) {
    list.push_back({{"job_id", r->job_id},
                    {"platform", r->platform},
                    {"account_name", r->account_name},
                    {"title", r->title},
                    {"outcome", r->outcome},
                    {"finished_at", iso_time(r->finished)}});
  }
  return Reply::ok({{"days", days}, {"results", list}});
}

Reply Model::accounts() {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  json list = json::array();
  if (is_paired_) {
    for (const auto& a : accounts_) list.push_back(account_json(a));
  }
  return Reply::ok({{"accounts", list}});
}

// Answers with a bare array, oldest entry first. A limit above 2000 is lowered rather than
// refused, as the log never holds more than that; zero and negative values are refused.
Reply Model::events_recent(const std::optional<std::string>& limit_text) {
  long long limit = 50;
  if (limit_text) {
    auto n = parse_int(*limit_text);
    if (!n || *n < 1) return error_reply(400, "invalid_argument", "limit 必须是正整数");
    limit = std::min<long long>(*n, 2000);
  }
  std::lock_guard lk(mu_);
  advance(Clock::now());
  json list = json::array();
  // With 120 entries and a limit of 50, from is 70 and entries 70 to 119 are returned. The size
  // test comes first because the subtraction is unsigned and would wrap around for a short log.
  std::size_t from = events_.size() > static_cast<std::size_t>(limit)
                         ? events_.size() - static_cast<std::size_t>(limit)
                         : 0;
  for (std::size_t i = from; i < events_.size(); ++i) list.push_back(events_[i]);
  return Reply::ok(list);
}

Reply Model::pause(bool paused) {
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  if (!is_paired_) return error_reply(409, "not_paired", "这台电脑还没有连接到Velmora");
  // Repeating the current setting succeeds but logs nothing, so clients may send it again without
  // filling the log.
  if (paused_ != paused) {
    paused_ = paused;
    push_event({{"event", "status"}, {"state_label", paused ? "已暂停接收任务" : "在线"},
                {"message", paused ? "已暂停接收任务" : "已继续接收任务"}},
               now);
  }
  return Reply::ok({{"paused", paused_}, {"state", reported_state()}});
}

// Once paired, the answer is fixed and shows no code, whatever pairing_ still contains. That
// matters for pairings made through sim_state(), which leave pairing_ untouched.
json Model::pairing_json() const {
  if (is_paired_) {
    return {{"state", "approved"}, {"user_code", nullptr}, {"verification_uri", nullptr},
            {"expires_at", nullptr}, {"message", nullptr}, {"error_code", nullptr}};
  }
  // The code stays visible after it expires or is denied, because decide_pairing() and advance()
  // change only the state then; a client can still show which code failed.
  const bool has_code = !pairing_.code.empty() && pairing_.state != "idle";
  return {{"state", pairing_.state},
          {"user_code", has_code ? json(pairing_.code) : json(nullptr)},
          {"verification_uri", has_code && !pairing_.verification_uri.empty()
                                   ? json(pairing_.verification_uri) : json(nullptr)},
          {"expires_at", has_code ? json(iso_time(pairing_.expires)) : json(nullptr)},
          {"message", pairing_.message.empty() ? json(nullptr) : json(pairing_.message)},
          {"error_code", pairing_.error_code.empty() ? json(nullptr) : json(pairing_.error_code)}};
}

Reply Model::pair_get() {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  return Reply::ok(pairing_json());
}

// Starts a pairing or returns the one in progress. A configured pair_error is answered before any
// state is looked at, so it applies to a paired device too.
Reply Model::pair_start(const json& body) {
  bool bad = false;
  bool renew = bool_member(body, "renew", &bad).value_or(false);
  if (bad) return error_reply(400, "invalid_argument", "renew 必须是布尔值");
  if (opts_.pair_error) {
    // code[:status[:retry_after]]
    std::string spec = *opts_.pair_error;
    std::string code = spec.substr(0, spec.find(':'));
    // Default status when the setting names only a code. As an example, "busy:429:30" gives code
    // "busy", status 429 and retry_after 30, while "busy" alone gives 503 with no retry_after.
    int status = code == "update_required" ? 426 : 503;
    std::optional<long long> retry;
    auto c1 = spec.find(':');
    if (c1 != std::string::npos) {
      auto c2 = spec.find(':', c1 + 1);
      if (auto s = parse_int(spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1))) {
        status = static_cast<int>(*s);
      }
      if (c2 != std::string::npos) retry = parse_int(spec.substr(c2 + 1));
    }
    return error_reply(status, code, "Velmora暂时不能配对，请稍后再试", retry);
  }
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  if (is_paired_) return error_reply(409, "already_paired", "这台电脑已经连接到Velmora");
  // A code that is still pending is returned unchanged, so a client that asks twice does not
  // invalidate the code already on screen. renew forces a new one.
  if (pairing_.state != "pending" || renew) {
    // Starting from a fresh Pairing removes the message and error code of an earlier denied
    // attempt.
    pairing_ = Pairing{};
    pairing_.state = "pending";
    pairing_.code = pair_code();
    pairing_.started = now;
    pairing_.expires = now + seconds(opts_.pair_ttl_s);
    // Trailing slashes are stripped below because the path added afterwards starts with one;
    // without that the address would contain a double slash.
    std::string base = opts_.api_base.value_or("https://console.velmora.cn");
    while (!base.empty() && base.back() == '/') base.pop_back();
    pairing_.verification_uri = base + "/settings/desktop?code=" + pairing_.code;
  }
  json r = pairing_json();
  // Whole seconds, rounded down: 299.6 seconds left are reported as 299. It is added here and not
  // in pairing_json(), so only this reply has it.
  r["expires_in"] = std::max<long long>(0, duration_cast<seconds>(pairing_.expires - now).count());
  return Reply::ok(r);
}

Reply Model::pair_cancel() {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  // Cancelling does nothing to a finished pairing; that takes unpair(). The reply is then the
  // fixed "approved" one.
  if (!is_paired_) pairing_ = Pairing{};
  return Reply::ok(pairing_json());
}

// Returns a copy, so the caller can work with the code without holding mu_. By the time a decision
// is known the code may have been replaced; pair_decided() hands it back in, and decide_pairing()
// drops it if it no longer matches.
std::optional<std::string> Model::pending_pair_code() {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  if (is_paired_ || pairing_.state != "pending") return std::nullopt;
  return pairing_.code;
}

void Model::pair_decided(const std::string& code, const std::string& decision, const json& info) {
  std::lock_guard lk(mu_);
  // This may itself approve or expire the code first, in which case the decision passed in is
  // ignored.
  advance(Clock::now());
  decide_pairing(code, decision, info);
}

// Caller holds mu_. Applies a decision at most once per code; one that arrives late or belongs to
// another code is ignored without an error, and so is an unknown decision word.
void Model::decide_pairing(const std::string& code, const std::string& decision, const json& info) {
  // code may refer to pairing_.code itself, as in the calls from advance() and sim_pair(). It
  // therefore has to be compared before pairing_ is reset and must not be read after that.
  if (is_paired_ || pairing_.state != "pending" || pairing_.code != code) return;
  const TimePoint now = Clock::now();
  if (decision == "approved") {
    is_paired_ = true;
    revoked_ = false;
    conn_ = "online";
    paused_ = false;
    // Must come before the team and device from info are applied, because seeding overwrites both.
    seed_paired_data(now);
    auto named = [](const json& j) {
      return j.is_object() && j.contains("name") && j["name"].is_string();
    };
    // Real details replace the seeded ones only if they are objects with a text name. The event
    // below reads that name as a string and would throw on another type.
    if (info.is_object() && info.contains("team") && named(info["team"])) team_ = info["team"];
    if (info.is_object() && info.contains("device") && named(info["device"])) {
      device_ = info["device"];
    }
    pairing_ = Pairing{};
    pairing_.state = "approved";
    push_event({{"event", "status"}, {"state_label", "在线"}, {"notify", true},
                {"message", "已连接到「" + team_.value("name", std::string("Velmora")) + "」"}},
               now);
  } else if (decision == "denied") {
    pairing_.state = "denied";
    pairing_.message = "控制台里拒绝了这次连接。如果是误点，可以重新开始。";
  } else if (decision == "expired") {
    pairing_.state = "expired";
  }
}

// Ends the pairing from this side. revoked_ is cleared, so the state becomes "unpaired" and not
// "revoked". Calling it when not paired succeeds and changes nothing.
Reply Model::unpair(const json& body) {
  bool bad = false;
  bool remove = bool_member(body, "remove_local_logins", &bad).value_or(false);
  if (bad) return error_reply(400, "invalid_argument", "remove_local_logins 必须是布尔值");
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  if (is_paired_) {
    is_paired_ = false;
    revoked_ = false;
    paused_ = false;
    team_ = nullptr;
    device_ = nullptr;
    tasks_.clear();
    // Without this flag the accounts keep their logins for the next pairing, since
    // seed_paired_data() does not replace a list that is already filled. Resetting login_done_at
    // also drops a scan that was still under way.
    if (remove) {
      for (auto& a : accounts_) {
        a.local_login = "missing";
        a.login_status = "idle";
        a.login_done_at.reset();
      }
    }
    pairing_ = Pairing{};
    push_event({{"event", "revoked"}, {"message", "已断开这台电脑"}}, now);
  }
  return Reply::ok({{"ok", true}, {"state", reported_state()}, {"removed_local_logins", remove}});
}

Reply Model::account_login(const std::string& id, const json& body) {
  bool bad = false;
  bool rebind = bool_member(body, "rebind", &bad).value_or(false);
  if (bad) return error_reply(400, "invalid_argument", "rebind 必须是布尔值");
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  // Tested separately because find_account() returns null when unpaired, and the client would
  // otherwise be told that the account does not exist.
  if (!is_paired_) return error_reply(409, "not_paired", "这台电脑还没有连接到Velmora");
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  // Taking an account away from another computer needs an explicit rebind. The reply names that
  // computer so the client can ask the user and then repeat the call with rebind set.
  if (a->binding == "other_device" && !rebind) {
    return error_reply(409, "bound_elsewhere",
                       "「" + a->name + "」目前在「" + a->bound_device_name +
                           "」上登录。改到这台电脑后，它的任务由这台电脑处理。");
  }
  // A second request during a running scan gets the same answer without starting over. The test
  // also protects login_before: saved twice, it would hold "logging_in", and a cancel could not
  // restore the real state.
  if (a->login_status != "logging_in") {
    a->login_before = a->local_login;
    a->login_status = "logging_in";
    a->local_login = "logging_in";
    a->rebind = rebind;
    a->login_message.clear();
    // With "never" no finish time is set, so advance() skips the account and the scan stays open
    // until it is cancelled.
    if (opts_.login_result != "never") a->login_done_at = now + milliseconds(opts_.login_ms);
    push_event({{"event", "login_started"}, {"account_id", a->id}, {"platform", a->platform},
                {"account_name", a->name}},
               now);
  }
  return Reply::ok({{"ok", true}, {"account_id", a->id}, {"status", "logging_in"}});
}

Reply Model::account_login_status(const std::string& id) {
  std::lock_guard lk(mu_);
  // Polling this method is enough to finish a login, as advance() completes a due scan before the
  // status is read.
  advance(Clock::now());
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  return Reply::ok({{"account_id", a->id},
                    {"status", a->login_status},
                    {"local_login", a->local_login},
                    {"message", a->login_message.empty() ? json(nullptr) : json(a->login_message)}});
}

Reply Model::account_login_cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  // If the scan fell due before this call, advance() has already finished it and the cancel
  // changes nothing; the reply then shows the final status, for instance "logged_in".
  if (a->login_status == "logging_in") {
    a->login_status = "cancelled";
    // Puts back the state from before the scan, and the reset that follows keeps no finish time
    // for a scan that has ended.
    a->local_login = a->login_before;
    a->login_done_at.reset();
    a->login_message = "已取消扫码登录";
    push_event({{"event", "login_finished"}, {"account_id", a->id}, {"platform", a->platform},
                {"account_name", a->name}, {"ok", false}, {"code", "cancelled"},
                {"message", a->login_message}},
               now);
  }
  return Reply::ok({{"ok", true}, {"account_id", a->id}, {"status", a->login_status}});
}

Reply Model::account_recheck(const std::string& id) {
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  // During a scan local_login is "logging_in", which says nothing about the login itself, so there
  // is no result to give.
  if (a->login_status == "logging_in") return error_reply(409, "busy", "正在扫码登录，请稍后再检查");
  // Translates the stored state into the words of the check result; "logged_in" becomes "valid".
  // Other states stay "unknown". An expiring login still counts as ok in the event, because it
  // works for now.
  std::string status = "unknown";
  if (a->local_login == "logged_in") status = "valid";
  else if (a->local_login == "expiring") status = "expiring";
  else if (a->local_login == "expired") status = "expired";
  else if (a->local_login == "missing") status = "missing";
  a->checked_at = now;
  push_event({{"event", "login_check"}, {"account_id", a->id}, {"platform", a->platform},
              {"account_name", a->name}, {"ok", status == "valid" || status == "expiring"},
              {"status", status}},
             now);
  return Reply::ok({{"account_id", a->id}, {"status", status}, {"checked_at", iso_time(now)}});
}

Reply Model::account_remove_local_login(const std::string& id) {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  // Refused during a scan, since finishing or cancelling it would write local_login again and undo
  // the removal.
  if (a->login_status == "logging_in") return error_reply(409, "busy", "正在扫码登录，请稍后再试");
  a->local_login = "missing";
  a->login_status = "idle";
  // The last check was about a login that is gone, so last_checked_at goes back to null.
  a->checked_at.reset();
  return Reply::ok({{"ok", true}, {"account_id", a->id}});
}

// Distinguishes three cases: a job ready for the user gives ok true, one stopped at a verification
// gives a normal reply with ok false, and one still queued or running gives 409. Finished jobs
// have left tasks_, hence the wording of the 404.
Reply Model::job_focus(const std::string& id) {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  Task* t = find_task(id);
  if (!t) return error_reply(404, "not_found", "这个任务已经结束了");
  if (t->state == "waiting_for_you") return Reply::ok({{"ok", true}, {"job_id", t->job_id}});
  if (t->state == "human_verification") return Reply::ok({{"ok", false}, {"job_id", t->job_id}});
  return error_reply(409, "busy", "发布页还在打开，请稍等几秒");
}

// Skips advance() because nothing in the settings depends on time.
Reply Model::settings_get() {
  std::lock_guard lk(mu_);
  return Reply::ok(settings_);
}

Reply Model::settings_put(const json& body) {
  if (!body.is_object()) return error_reply(400, "invalid_argument", "设置必须是一个对象");
  // Changes are collected in a copy and stored only after every key has passed. A body with a
  // valid max_concurrency and an unknown browser therefore changes neither.
  json next;
  {
    std::lock_guard lk(mu_);
    next = settings_;
  }
  bool restart = false;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "max_concurrency") {
      if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 3) {
        return error_reply(400, "invalid_argument", "同时处理的任务数只能是 1 到 3");
      }
      next[k] = v;
    } else if (k == "browser") {
      static const std::vector<std::string> ok = {"auto", "msedge", "chrome", "bundled"};
      if (!v.is_string() || std::find(ok.begin(), ok.end(), v.get<std::string>()) == ok.end()) {
        return error_reply(400, "invalid_argument", "不认识的浏览器");
      }
      // Compared before the new value is written. Sending the current browser again does not ask
      // for a restart, and the other settings never do.
      if (next[k] != v) restart = true;
      next[k] = v;
    } else if (k == "cache_limit_gb") {
      if (!v.is_number_integer() ||
          (v != 2 && v != 5 && v != 10 && v != 20)) {
        return error_reply(400, "invalid_argument", "素材缓存上限只能是 2、5、10 或 20 GB");
      }
      next[k] = v;
    } else {
      // Also rejects browser_detected and cache_used_bytes, which settings_get() reports but
      // nobody may set, so a client must send only the keys it wants to change.
      return error_reply(400, "invalid_argument", "不认识的设置：" + k);
    }
  }
  std::lock_guard lk(mu_);
  settings_ = next;
  json r = settings_;
  // Added to the reply copy only; in settings_ it would show up in later reads and in the
  // diagnostics.
  r["restart_required"] = restart;
  return Reply::ok(r);
}

Reply Model::reference_fetch(const json& body) {
  if (!body.is_object() || !body.contains("input") || !body["input"].is_string()) {
    return error_reply(400, "invalid_argument", "input 必须是文本");
  }
  const std::string input = body["input"].get<std::string>();
  // Also true for an empty text, because all_of() over nothing is true, so no separate test is
  // needed.
  bool blank = std::all_of(input.begin(), input.end(),
                           [](unsigned char c) { return std::isspace(c) != 0; });
  if (blank) return error_reply(400, "invalid_argument", "请粘贴链接或分享文字");
  // Counts UTF-8 characters, not bytes, by skipping continuation bytes, which have the form
  // 10xxxxxx. The character 小 has the bytes E5 B0 8F: E5 is counted, the other two are skipped,
  // giving 1. A byte count would cut the allowance for Chinese text to about a third.
  std::size_t chars = std::count_if(input.begin(), input.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (chars > 5000) return error_reply(400, "invalid_argument", "内容太长了，最多 5000 个字");
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  Fetch f;
  f.id = random_hex(16);
  f.input = input;
  auto p = input.find("http://");
  if (p == std::string::npos) p = input.find("https://");
  // The link runs up to the next whitespace or the end of the input. With no link url stays empty,
  // and that is what later makes advance() fail the fetch.
  if (p != std::string::npos) {
    auto e = p;
    while (e < input.size() && !std::isspace(static_cast<unsigned char>(input[e]))) ++e;
    f.url = input.substr(p, e - p);
  }
  if (f.url.find("douyin") != std::string::npos) f.platform = "douyin";
  else if (f.url.find("weibo") != std::string::npos) f.platform = "weibo";
  else if (f.url.find("bilibili") != std::string::npos) f.platform = "bilibili";
  else f.platform = "xiaohongshu";
  f.status = "running";
  f.done_at = now + milliseconds(opts_.fetch_ms);
  f.images = 3;
  fetches_[f.id] = f;
  return Reply::ok({{"fetch_id", f.id}, {"status", "running"}});
}

// The fields depend on the status: a finished fetch carries fixed sample content, a failed one an
// error, and a running or cancelled one neither. images is an array in all cases, so clients can
// loop over it unchecked.
Reply Model::reference_status(const std::string& id) {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  auto it = fetches_.find(id);
  if (it == fetches_.end()) return error_reply(404, "not_found", "找不到这次读取");
  const Fetch& f = it->second;
  json r = {{"fetch_id", f.id}, {"status", f.status}, {"url", f.url.empty() ? json(nullptr) : json(f.url)}};
  if (f.status == "done") {
    r["platform"] = f.platform;
    r["title"] = "参考笔记：春日穿搭的三个小技巧";
    r["content"] = "一、选一件亮色单品；二、鞋包同色系；三、配饰不超过三样。#春日穿搭";
    json images = json::array();
    for (int i = 1; i <= f.images; ++i) {
      // The id is the number that reference_image() expects, counted from 1 to images.
      images.push_back({{"id", std::to_string(i)}, {"width", 320}, {"height", 240},
                        {"content_type", "image/png"}});
    }
    r["images"] = images;
    r["error"] = nullptr;
  } else if (f.status == "failed") {
    r["images"] = json::array();
    r["error"] = {{"code", "no_link"}, {"message", "没有找到链接，请粘贴完整的分享文字"}};
  } else {
    r["images"] = json::array();
    r["error"] = nullptr;
  }
  return Reply::ok(r);
}

Reply Model::reference_cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  advance(Clock::now());
  auto it = fetches_.find(id);
  if (it == fetches_.end()) return error_reply(404, "not_found", "找不到这次读取");
  // Only a running fetch can be cancelled. One that finished first keeps its status, and the reply
  // reports that instead.
  if (it->second.status == "running") it->second.status = "cancelled";
  return Reply::ok({{"fetch_id", id}, {"status", it->second.status}});
}

Reply Model::reference_image(const std::string& id, const std::string& n_text) {
  // A unique_lock, because the lock is released before the image is made.
  std::unique_lock lk(mu_);
  advance(Clock::now());
  auto it = fetches_.find(id);
  if (it == fetches_.end()) return error_reply(404, "not_found", "找不到这次读取");
  if (it->second.status != "done") return error_reply(409, "not_ready", "还没有读完");
  auto n = parse_int(n_text);
  if (!n || *n < 1 || *n > it->second.images) return error_reply(404, "not_found", "没有这张图");
  // Image building needs no shared state, so other requests need not wait for it. From here on the
  // iterator must not be used; n is a local copy.
  lk.unlock();
  Reply r;
  r.content_type = "image/png";
  if (opts_.image_bytes) {
    // image_bytes sets the exact size of the reply: the small image is cut if it is longer and
    // filled with zero bytes if it is shorter. A value of 10 leaves the first 10 bytes; a negative
    // one counts as 0.
    std::string png = make_png(4, 4, static_cast<std::uint32_t>(*n));
    std::size_t want = static_cast<std::size_t>(std::max<long long>(0, *opts_.image_bytes));
    if (png.size() > want) png.resize(want);
    png.resize(want, '\0');
    r.raw = std::move(png);
  } else {
    r.raw = make_png(320, 240, static_cast<std::uint32_t>(*n));
  }
  r.chunked = opts_.image_chunked;
  return r;
}

// Copies the state under mu_, then writes the zip without it so slow disk access blocks nobody.
// The lock is taken a second time only to log the export, and so that event is not part of its own
// archive.
Reply Model::diagnostics() {
  json status, events, settings;
  {
    std::lock_guard lk(mu_);
    advance(Clock::now());
    status = status_json();
    events = json(events_);
    settings = settings_;
  }
  std::string dir = opts_.diag_dir;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string path;
  // Exports within the same second get the suffixes -1, -2 and so on up to -99. If all names are
  // taken, path keeps the last one and zip_open() below refuses it.
  for (int i = 0; i < 100; ++i) {
    path = dir + "/velmora-diagnostics-" + stamp + (i ? "-" + std::to_string(i) : "") + ".zip";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) break;
  }
  int err = 0;
  // ZIP_EXCL makes this fail if the file exists, which also covers a file created after the stat()
  // above. An earlier export is thus never overwritten.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) return error_reply(500, "export_failed", "没能写入诊断包：" + path);
  // Must live until zip_close(): the sources made below only point at these strings, and libzip
  // reads them when the archive is closed.
  std::vector<std::pair<std::string, std::string>> files = {
      {"status.json", status.dump(2)},
      {"events.json", events.dump(2)},
      {"settings.json", settings.dump(2)},
      {"README.txt", "Velmora 诊断包\n不含账号登录信息和发布内容。\napp_version: " + opts_.app_version + "\n"},
  };
  // The reference is essential here, as a copy would be destroyed after each round and leave the
  // source pointing at freed memory.
  for (auto& [name, data] : files) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // The archive takes over a source only when zip_file_add() succeeds; after a failure it is
      // still ours to free.
      if (src) zip_source_free(src);
      zip_discard(z);
      return error_reply(500, "export_failed", "没能写入诊断包");
    }
  }
  if (zip_close(z) != 0) {
    // A failed zip_close() leaves the archive open, so it has to be discarded to release it.
    zip_discard(z);
    return error_reply(500, "export_failed", "没能写入诊断包");
  }
  struct stat st {};
  // If the size cannot be read, the export still counts as successful and reports 0.
  long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  {
    std::lock_guard lk(mu_);
    push_event({{"event", "diagnostics_exported"}, {"message", "已导出诊断包"}}, Clock::now());
  }
  return Reply::ok({{"path", path}, {"size_bytes", size}});
}

Reply Model::self_test() {
  // Sleeps before taking mu_, so other requests are not held up meanwhile.
  std::this_thread::sleep_for(300ms);  // the checks take a moment
  std::lock_guard lk(mu_);
  advance(Clock::now());
  json checks = json::array();
  checks.push_back({{"id", "core"}, {"ok", true}, {"message", "后台服务正常"}});
  // An unpaired device fails this check too, since it has no connection to test.
  checks.push_back({{"id", "network"}, {"ok", is_paired_ && conn_ != "offline"},
                    {"message", is_paired_ && conn_ != "offline" ? "能连上Velmora" : "连不上Velmora"}});
  checks.push_back({{"id", "browser"}, {"ok", true}, {"message", "找到 Edge 浏览器"}});
  checks.push_back({{"id", "disk"}, {"ok", true}, {"message", "磁盘空间充足"}});
  // Adds an entry only for expired logins; accounts in order are not listed. The seeded data
  // contains one, so a fresh self-test reports ok as false overall.
  for (const auto& a : accounts_) {
    if (a.local_login == "expired") {
      checks.push_back({{"id", "account:" + a.id}, {"ok", false},
                        {"message", "「" + a.name + "」要重新扫码登录"}});
    }
  }
  checks.push_back({{"id", "clock"}, {"ok", true}, {"message", nullptr}});
  bool ok = std::all_of(checks.begin(), checks.end(), [](const json& c) { return c["ok"] == true; });
  return Reply::ok({{"ok", ok}, {"checks", checks}});
}

// Appends events exactly as a test describes them. All fields of the body are kept apart from the
// three removed below, so notify can be set here as well.
Reply Model::sim_event(const json& body) {
  if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
    return error_reply(400, "invalid_argument", "event 必须是文本");
  }
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  long long count = 1;
  if (body.contains("count")) {
    if (!body["count"].is_number_integer() || body["count"].get<long long>() < 1 || body["count"].get<long long>() > 2000) {
      return error_reply(400, "invalid_argument", "count 必须是 1 到 2000 的整数");
    }
    count = body["count"].get<long long>();
  }
  json ev = body;
  // push_event() assigns id and ts, and count is an instruction to this method that has no place
  // in the log.
  ev.erase("id");
  ev.erase("ts");
  ev.erase("count");
  // With a count, "{n}" in the message becomes the copy's number, 1 to count.
  const bool numbered = ev.contains("message") && ev["message"].is_string();
  for (long long n = 1; n <= count; ++n) {
    json copy = ev;
    if (numbered) {
      // Read from ev each time, not from the previous copy, whose placeholder is already gone.
      std::string text = ev["message"].get<std::string>();
      const std::string number = std::to_string(n);
      // The search goes on behind the inserted number, so several placeholders are all replaced:
      // for copy 12, "{n}{n}" becomes "12{n}" and then "1212".
      for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at + number.size()))
        text.replace(at, 3, number);
      copy["message"] = std::move(text);
    }
    push_event(std::move(copy), now);
  }
  // The last copy, complete with id and ts. The log cannot be empty, because count is at least 1.
  return Reply::ok(events_.back());
}

Reply Model::sim_state(const json& body) {
  if (!body.is_object()) return error_reply(400, "invalid_argument", "需要一个对象");
  std::lock_guard lk(mu_);
  const TimePoint now = Clock::now();
  advance(now);
  if (body.contains("state")) {
    if (!body["state"].is_string()) return error_reply(400, "invalid_argument", "state 必须是文本");
    std::string s = body["state"];
    if (s == "revoked" || s == "unpaired") {
      // Logged only when a pairing really ends. Being revoked from outside should notify the user,
      // while a plain unpairing should not.
      if (is_paired_) push_event({{"event", "revoked"}, {"notify", s == "revoked"}}, now);
      is_paired_ = false;
      revoked_ = s == "revoked";
      team_ = nullptr;
      device_ = nullptr;
      tasks_.clear();
      pairing_ = Pairing{};
    } else if (s == "paused" || is_paired_state(s)) {
      // Seeds only when a pairing begins, so switching an already paired device between states
      // keeps its current jobs and results.
      if (!is_paired_) {
        is_paired_ = true;
        seed_paired_data(now);
      }
      conn_ = s == "paused" ? "online" : s;
      // "online" keeps an existing pause, which ends through pause(false); the remaining
      // connection states clear it. Setting "offline" and then "online" therefore leaves a paused
      // device running again.
      paused_ = s == "paused" || (paused_ && s == "online");
    } else {
      return error_reply(400, "invalid_argument", "不认识的状态：" + s);
    }
  }
  if (body.contains("tray")) {
    // null removes the forced colour, and status_json() computes it again; leaving the key out
    // keeps the current setting.
    if (body["tray"].is_null()) opts_.tray.reset();
    else if (body["tray"].is_string()) opts_.tray = body["tray"].get<std::string>();
    else return error_reply(400, "invalid_argument", "tray 必须是文本");
  }
  return Reply::ok(status_json());
}

Reply Model::sim_pair(const json& body) {
  if (!body.is_object() || !body.contains("decision") || !body["decision"].is_string()) {
    return error_reply(400, "invalid_argument", "decision 必须是 approved、denied 或 expired");
  }
  std::string d = body["decision"];
  if (d != "approved" && d != "denied" && d != "expired") {
    return error_reply(400, "invalid_argument", "decision 必须是 approved、denied 或 expired");
  }
  std::lock_guard lk(mu_);
  advance(Clock::now());
  // Comes after advance(), so a code that has just run out is answered with 409 instead of being
  // approved.
  if (pairing_.state != "pending") return error_reply(409, "not_pending", "没有等待中的配对码");
  // The request body doubles as info, so a test can supply the team and device names together with
  // the approval.
  decide_pairing(pairing_.code, d, body);
  return Reply::ok(pairing_json());
}

}  // namespace sim::core
