// The status poller: event ids, labels and texts, the cursor, the duplicate filter, and whole
// ticks against a core that answers over HTTP with replies the test chooses.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/core_client.hpp"
#include "status/status_poller.hpp"
#include "tray/tray.hpp"
#include "support/core_test_support.hpp"
#include "support/serial_http_server.hpp"
#include "support/shell_fixture.hpp"
#include "support/test_clocks.hpp"

using namespace vmr;
using vmr::test::TestClock;
using vmr::test::CannedCore;
using vmr::test::ShellFixture;

namespace {

// Builds a JSON array of notifying events with consecutive ids, both ends included: (1, 3) gives
// ids 1, 2, 3 with messages "m1", "m2", "m3". Each id has a message of its own, so the duplicate
// filter does not take one event of a list for a repeat of another.
Json events_with_ids(int from, int to) {
  Json a = Json::array();
  for (int i = from; i <= to; ++i) a.push_back({{"id", i}, {"notify", true}, {"message", "m" + std::to_string(i)}});
  return a;
}

// Keeps the order of the list, and an event without a usable id shows up as 0 instead of being
// left out, so a stray one makes a comparison fail.
std::vector<int64_t> ids_of(const std::vector<Json>& events) {
  std::vector<int64_t> out;
  for (auto& e : events) out.push_back(event_id(e).value_or(0));
  return out;
}

}  // namespace

// Known platform keys are matched exactly, with case: "Douyin" is not "douyin" and comes back as
// it is, as the empty string does. No label at all means that the platform is missing or not a
// string, or that the event is not an object.
TEST(PollerEvents, PlatformLabels) {
  struct Case {
    const char* event;
    std::optional<std::string> label;
  } cases[] = {
      {R"({"platform":"xiaohongshu"})", "小红书"},  {R"({"platform":"douyin"})", "抖音"},
      {R"({"platform":"wechat_channels"})", "视频号"}, {R"({"platform":"wechat_official"})", "公众号"},
      {R"({"platform":"weibo"})", "微博"},          {R"({"platform":"baijiahao"})", "百家号"},
      {R"({"platform":"kuaishou"})", "快手"},       {R"({"platform":"bilibili"})", "B站"},
      {R"({"platform":"Douyin"})", "Douyin"},       {R"({"platform":""})", ""},
      {R"({"platform":7})", std::nullopt},          {R"({"platform":null})", std::nullopt},
      {R"({})", std::nullopt},                      {R"([1])", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(platform_label(Json::parse(c.event)), c.label) << c.event;
}

// An id counts only as a JSON integer that fits int64_t. INT64_MAX passes, while one more,
// 9223372036854775808, is refused and does not wrap round to a negative id. 5.0 is refused too,
// because the parser keeps it as a floating-point number.
TEST(PollerEvents, EventIds) {
  struct Case {
    const char* event;
    std::optional<int64_t> id;
  } cases[] = {
      {R"({"id":5})", 5},
      {R"({"id":-3})", -3},
      {R"({"id":0})", 0},
      {R"({"id":9223372036854775807})", INT64_MAX},
      {R"({"id":-9223372036854775808})", INT64_MIN},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"id":18446744073709551615})", std::nullopt},
      {R"({"id":5.0})", std::nullopt},
      {R"({"id":5.5})", std::nullopt},
      {R"({"id":"5"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"id":true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("id")", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(event_id(Json::parse(c.event)), c.id) << c.event;
}

// The text is label, " · ", account, "：" and message, unless the message already contains that
// prefix. With "抖音 · A" as prefix, "抖音：M" still gets it, since it holds just the label. An account
// without a usable platform is left out. Blanks around a message are kept, but a message of
// nothing but blanks, U+3000 and U+00A0 included, gives no text. "notify" must be the boolean
// true; 1 and "true" do not count.
TEST(PollerEvents, NotificationTexts) {
  struct Case {
    const char* event;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"notify":true,"platform":"douyin","account_name":"A","message":"M"})", "抖音 · A：M"},
      {R"({"notify":true,"platform":"douyin","account_name":"A","message":"已发到 抖音 · A 了"})", "已发到 抖音 · A 了"},
      {R"({"notify":true,"platform":"douyin","account_name":"A","message":"抖音：M"})", "抖音 · A：抖音：M"},
      {R"({"notify":true,"platform":"P","message":"M"})", "P：M"},
      {R"({"notify":true,"platform":"weibo","account_name":5,"message":"M"})", "微博：M"},
      {R"({"notify":true,"platform":"weibo","message":"微博 has it"})", "微博 has it"},
      {R"({"notify":true,"message":"plain"})", "plain"},
      {R"({"notify":true,"platform":3,"account_name":"A","message":"M"})", "M"},
      {R"({"notify":true,"platform":"douyin","message":"  M \n"})", "抖音：  M \n"},
      {R"({"notify":"true","message":"M"})", std::nullopt},
      {R"({"notify":1,"message":"M"})", std::nullopt},
      {R"({"notify":false,"message":"M"})", std::nullopt},
      {R"({"message":"M"})", std::nullopt},
      {R"({"notify":true})", std::nullopt},
      {R"({"notify":true,"message":7})", std::nullopt},
      {R"({"notify":true,"message":""})", std::nullopt},
      {"{\"notify\":true,\"message\":\" \\t\\n\\u3000\\u00a0\"}", std::nullopt},
      {R"(["notify",true])", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(event_notification_text(Json::parse(c.event)), c.text) << c.event;
}

TEST(PollerEvents, CursorFollowsTheHighestId) {
  const std::string a = "http://127.0.0.1:1000", b = "http://127.0.0.1:2000";
  EventCursor cur;
  // The first reply only seeds the cursor.
  EXPECT_TRUE(advance_event_cursor(cur, a, events_with_ids(1, 5)).empty());
  EXPECT_EQ(cur.last_id, 5);
  EXPECT_EQ(cur.core_base, a);
  // The comparison with the cursor is strict: with the cursor at 5, ids 1 to 7 yield 6 and 7, and
  // id 5 is not reported again.
  EXPECT_EQ(ids_of(advance_event_cursor(cur, a, events_with_ids(1, 7))), (std::vector<int64_t>{6, 7}));
  EXPECT_EQ(cur.last_id, 7);
  // A lower highest id: nothing new, the cursor follows it down.
  EXPECT_TRUE(advance_event_cursor(cur, a, events_with_ids(1, 3)).empty());
  EXPECT_EQ(cur.last_id, 3);
  // An empty reply: cursor at 0, then every id above 0 is new.
  EXPECT_TRUE(advance_event_cursor(cur, a, Json::array()).empty());
  EXPECT_EQ(cur.last_id, 0);
  EXPECT_EQ(ids_of(advance_event_cursor(cur, a, events_with_ids(1, 2))), (std::vector<int64_t>{1, 2}));
  // A core at another address seeds the cursor again.
  EXPECT_TRUE(advance_event_cursor(cur, b, events_with_ids(1, 9)).empty());
  // Ids 3 to 9 lie above the old cursor of 2, yet nothing was reported: a cursor is valid for one
  // address, so the change of address counts as a first reply.
  EXPECT_EQ(cur.core_base, b);
  EXPECT_EQ(cur.last_id, 9);
  // Events without a usable id count as 0; they do not raise the highest id.
  Json odd = Json::parse(R"([{"id":"10"},{"id":10.5},{"id":11},{"message":"no id"},{"id":18446744073709551615}])");
  // The cursor stood at 9. The string "10", 10.5, the missing id and the value beyond int64_t all
  // count as 0, which leaves 11 as the one new id.
  EXPECT_EQ(ids_of(advance_event_cursor(cur, b, odd)), (std::vector<int64_t>{11}));
  EXPECT_EQ(cur.last_id, 11);
  // A reply where no event has an id: highest 0 (below 11): nothing, cursor 0.
  EXPECT_TRUE(advance_event_cursor(cur, b, Json::parse(R"([{"id":null},{}])")).empty());
  EXPECT_EQ(cur.last_id, 0);
}

// The times are passed in, so the 600-second window is tested by adding to t0 and without any
// waiting.
TEST(PollerEvents, DuplicateFilterWindow) {
  RecentNotifications recent;
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;
  EXPECT_TRUE(should_notify_text(recent, "x", t0));
  EXPECT_FALSE(should_notify_text(recent, "x", t0 + seconds(599)));
  // Each text has a window of its own: the entry for "x" does not hold back "y".
  EXPECT_TRUE(should_notify_text(recent, "y", t0 + seconds(1)));
  // The time is not renewed by a refused repeat: 600 s after the first it may show again.
  EXPECT_TRUE(should_notify_text(recent, "x", t0 + seconds(600)));
  // The repeat let through at 600 s opened a new window, so one second later "x" is refused again.
  EXPECT_FALSE(should_notify_text(recent, "x", t0 + seconds(601)));
  // Entries dated after now stay.
  RecentNotifications future;
  EXPECT_TRUE(should_notify_text(future, "z", t0 + seconds(5000)));
  // The entry lies 5000 s in the future, so its age is negative. That is below 600 s and counts as
  // a repeat; the entry is neither dropped nor stored twice.
  EXPECT_FALSE(should_notify_text(future, "z", t0));
  EXPECT_EQ(future.entries.size(), 1u);
}

// ---------------------------------------------------------------- whole ticks

class PollerTick : public ::testing::Test {
 protected:
  // Each tick test starts from an online core without events. A test then replaces single replies
  // and calls poll_status_tick itself, so it decides when a tick happens and can check the result
  // as soon as the call returns.
  void SetUp() override {
    core.set("/v1/status", {200, R"({"state":"online","tray":"green","paused":false})"});
    core.set("/v1/events/recent?limit=50", {200, "[]"});
    rig.core_ready(core.base_url(), "tok");
  }
  // The key includes the query string, just as the poller's request target does.
  void events(const Json& e) { core.set("/v1/events/recent?limit=50", {200, e.dump()}); }
  std::vector<std::string> shown() { return test::notification_bodies(*rig.notifier); }

  // Declared before the rig and therefore destroyed after it: the server is still there while the
  // shell that talks to it is torn down.
  CannedCore core;
  ShellFixture rig;
};

TEST_F(PollerTick, NewEventsBecomeOneNotificationEach) {
  Json e = Json::parse(R"([{"id":1,"notify":true,"platform":"douyin","account_name":"A","message":"M"}])");
  events(e);
  poll_status_tick(rig.app);
  EXPECT_TRUE(shown().empty()) << "the first reply only seeds the cursor";
  EXPECT_EQ(rig.state->last_status.get(), Json::parse(R"({"state":"online","tray":"green","paused":false})"));
  EXPECT_EQ(rig.tray_state().tooltip, "Velmora · 这台电脑在线");

  e.push_back(Json::parse(R"({"id":2,"notify":true,"platform":"douyin","account_name":"A","message":"N"})"));
  e.push_back(Json::parse(R"({"id":3,"notify":false,"message":"quiet"})"));
  events(e);
  // This value is reached without the rig and may still hold what an earlier tick left. Clearing
  // it ties the value checked below to the next tick.
  process_values().last_notification.set(std::nullopt);
  poll_status_tick(rig.app);
  // Ids 2 and 3 are both new, but 3 has "notify" false. Id 1 was used up by the seeding tick,
  // although it asks for a notification.
  EXPECT_EQ(shown(), (std::vector<std::string>{"抖音 · A：N"}));
  {
    // The notifier's list is read under the notifier's own mutex.
    std::lock_guard lk(rig.notifier->mu);
    EXPECT_EQ(rig.notifier->shown.at(0).title, "Velmora");
  }
  auto last = process_values().last_notification.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, LastNotification::Kind::Plain);
  EXPECT_FALSE(last->route);

  // The same text again under a new id within 600 s: no second notification.
  e.push_back(Json::parse(R"({"id":4,"notify":true,"platform":"douyin","account_name":"A","message":"N"})"));
  events(e);
  poll_status_tick(rig.app);
  EXPECT_EQ(shown().size(), 1u);
  // The cursor moves past an event even when the duplicate filter holds its text back, so event 4
  // is not looked at again on the next tick.
  EXPECT_EQ(rig.state->event_cursor.get().last_id, 4);
}

// Id 1 seeds the cursor, so the second tick has exactly one new event, id 2, and the notifier
// refuses it. The tick must get through that and leave last_notification empty.
TEST_F(PollerTick, ANotificationThatFailsIsNotRemembered) {
  events(events_with_ids(1, 1));
  poll_status_tick(rig.app);
  rig.notifier->fail = true;
  // A value left by an earlier test would make the last check fail, so it is cleared before the
  // tick that matters.
  process_values().last_notification.set(std::nullopt);
  events(events_with_ids(1, 2));
  poll_status_tick(rig.app);
  EXPECT_TRUE(shown().empty());
  EXPECT_FALSE(process_values().last_notification.get());
}

// A reply with status 200 that parses as JSON is stored as the last status whatever its shape,
// even an array or null. A body that is not JSON, or an error status, clears the stored status.
// Either way the core has answered, so failed_polls stays at 0.
TEST_F(PollerTick, BadRepliesNeverStopThePoller) {
  struct Case {
    const char* name;
    int status_code;
    std::string status_body;
    std::string events_body;
    // Whether last_status holds a value after the bad tick. A JSON null still counts as a value
    // here: the optional is filled, with null inside.
    bool status_kept;
  } cases[] = {
      {"wrongly typed members", 200, R"({"state":7,"tray":["green"],"paused":"yes"})", "[]", true},
      {"status not an object", 200, R"([1,2,3])", "[]", true},
      {"status null", 200, "null", "[]", true},
      {"events an object", 200, R"({"tray":"red"})", R"({"events":[{"id":99,"notify":true,"message":"x"}]})", true},
      {"events not JSON", 200, R"({"tray":"red"})", "<html>", true},
      {"odd events", 200, R"({"tray":"red"})",
       R"([1,"two",null,[],{"id":"7","notify":true,"message":"string id"},{"id":8},{"id":9,"notify":true},{"id":10,"notify":true,"message":{"t":1}}])",
       true},
      {"status not JSON", 200, "not json", "[]", false},
      {"status 500", 500, R"({"error":{"code":"boom","message":"x","retry_after":null}})", "[]", false},
      {"status 401 without body", 401, "", "[]", false},
  };
  for (auto& c : cases) {
    events(events_with_ids(1, 1));
    core.set("/v1/status", {200, R"({"tray":"green"})"});
    poll_status_tick(rig.app);  // seeds the cursor at 1
    core.set("/v1/status", {c.status_code, c.status_body});
    core.set("/v1/events/recent?limit=50", {200, c.events_body});
    // Counted after the seeding tick, because that tick can notify by itself: a row that answers
    // "[]" leaves the cursor at 0, and id 1 is then new for the next row.
    const auto before = shown().size();
    poll_status_tick(rig.app);
    // In the "odd events" row ids 8, 9 and 10 are above the cursor, but 8 has no "notify", 9 has
    // no message and the message of 10 is an object. The event with the string id counts as 0.
    EXPECT_EQ(shown().size(), before) << c.name;
    EXPECT_EQ(rig.state->last_status.get().has_value(), c.status_kept) << c.name;
    EXPECT_EQ(rig.link->failed_polls.load(), 0u) << c.name << ": only unanswered polls count";
    // The tray stays consistent: red only for a readable "red".
    auto tip = rig.tray_state().tooltip;
    if (!c.status_kept) {
      // The seeding tick had stored a green status, so this tooltip shows that the old status was
      // really dropped and not carried on.
      EXPECT_EQ(tip, "Velmora · 这台电脑未连接") << c.name;
    }
  }
  // The cursor was not moved by the replies that were not arrays.
  events(events_with_ids(1, 2));
  core.set("/v1/status", {200, R"({"tray":"green"})"});
  poll_status_tick(rig.app);
  // After all the bad replies an ordinary tick still works, and the cursor ends at the highest id
  // of its list.
  EXPECT_EQ(rig.state->event_cursor.get().last_id, 2);
}

// The first tick puts the cursor at 10, so ids 11 to 30010 are all new. Each of them passes
// through the duplicate filter, which lets the first "odd" and the first "even" through and
// refuses the rest.
TEST_F(PollerTick, HugeEventsListIsHandled) {
  events(events_with_ids(1, 10));
  poll_status_tick(rig.app);
  // 30,000 new events, all notify with two distinct texts: two notifications.
  Json e = Json::array();
  for (int i = 11; i <= 30010; ++i)
    e.push_back({{"id", i}, {"notify", true}, {"platform", "weibo"}, {"message", i % 2 ? "odd" : "even"}});
  events(e);
  const auto t0 = std::chrono::steady_clock::now();
  poll_status_tick(rig.app);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  auto s = shown();
  // Sorting keeps the check independent of the order of display; "even" sorts before "odd" after
  // the shared prefix.
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (std::vector<std::string>{"微博：even", "微博：odd"}));
  EXPECT_EQ(rig.state->event_cursor.get().last_id, 30010);
}

// The icon is compared by its pixels. The second status has no "paused" member: "state":"paused"
// is enough to tick the pause item, which is items[5] in the menu.
TEST_F(PollerTick, StatusColoursTheTray) {
  core.set("/v1/status", {200, R"({"tray":"red","paused":false})"});
  poll_status_tick(rig.app);
  auto st = rig.tray_state();
  EXPECT_EQ(st.tooltip, "Velmora · 需要处理");
  EXPECT_EQ(st.icon.rgba, render_tray_icon(TrayLevel::red).rgba);
  core.set("/v1/status", {200, R"({"tray":"green","state":"paused"})"});
  poll_status_tick(rig.app);
  st = rig.tray_state();
  EXPECT_EQ(st.tooltip, "Velmora · 已暂停接收任务");
  EXPECT_TRUE(st.items[5].checked);
}

TEST(PollerFailures, TenUnansweredPollsOfAKnownCoreForceARestart) {
  ShellFixture rig;
  rig.core_ready("http://127.0.0.1:1");  // nothing listens there: each poll is refused at once
  rig.state->last_status.set(Json::parse(R"({"tray":"green"})"));
  testing::internal::CaptureStderr();
  // Nine polls stay below the limit of ten, so the count is still visible. The stored status is
  // already gone by then: it does not wait for the restart.
  for (int i = 0; i < 9; ++i) poll_status_tick(rig.app);
  EXPECT_EQ(rig.link->failed_polls.load(), 9u);
  EXPECT_FALSE(rig.state->last_status.get());
  // The tenth unanswered poll reaches the limit, which forces the restart and puts the count back
  // to 0.
  poll_status_tick(rig.app);
  EXPECT_EQ(rig.link->failed_polls.load(), 0u);
  // Three more failures count up from 0 again, which shows that one restart is not followed by
  // another on the next poll.
  for (int i = 0; i < 3; ++i) poll_status_tick(rig.app);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Counts the occurrences by searching on from one character past the last hit.
  for (size_t p = err.find("[core] 没有响应，强制重启\n"); p != std::string::npos; p = err.find("[core] 没有响应，强制重启\n", p + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(rig.link->failed_polls.load(), 3u);
}

// Twelve polls are more than the limit of ten. Had they counted, the log would contain the restart
// line and the count would stand at 2. The stored status is cleared all the same.
TEST(PollerFailures, PollsWithoutACoreAddressDoNotCount) {
  ShellFixture rig;
  rig.core_gone();
  rig.state->last_status.set(Json::parse(R"({"tray":"green"})"));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 12; ++i) poll_status_tick(rig.app);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.link->failed_polls.load(), 0u);
  EXPECT_FALSE(rig.state->last_status.get());
  EXPECT_EQ(err.find("没有响应"), std::string::npos);
}

TEST(PollerFailures, AnAnsweredPollResetsTheCount) {
  CannedCore core;
  core.set("/v1/status", {200, "{}"});
  core.set("/v1/events/recent?limit=50", {200, "[]"});
  ShellFixture rig;
  rig.core_ready(core.base_url());
  // Set directly to a value below the limit, so that the reset can come only from the answered
  // poll and not from a forced restart.
  rig.link->failed_polls.store(7);
  poll_status_tick(rig.app);
  EXPECT_EQ(rig.link->failed_polls.load(), 0u);
}

TEST(PollerLoop, TicksAtOnceThenEveryThreeSeconds) {
  TestClock clock(1000.0);
  CannedCore core;
  core.set("/v1/status", {200, "{}"});
  core.set("/v1/events/recent?limit=50", {200, "[]"});
  ShellFixture rig({.clock = &clock});
  rig.core_ready(core.base_url());
  std::atomic<bool> stop{false};
  std::thread t([&] { run_status_poller(rig.app, &stop); });
  // Four status requests mean that at least three sleeps lie between them, which the size check
  // below relies on.
  ASSERT_TRUE(test::eventually([&] { return core.count("GET /v1/status") >= 4; }, std::chrono::seconds(20)));
  stop = true;
  // The sleeps and requests are read after the join, when the poller can no longer add to them.
  t.join();
  const auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::seconds(3));
  // One status request per tick, the first before any sleep.
  EXPECT_GE(core.count("GET /v1/status"), sleeps.size());
  // With n sleeps there are n ticks if the loop ended after a sleep, or n + 1 if it ended after a
  // tick, depending on when the stop flag was seen.
  EXPECT_LE(core.count("GET /v1/status"), sleeps.size() + 1);
  EXPECT_EQ(core.requests().front(), "GET /v1/status");
}

namespace {

// The poller's clock: each of its sleeps between two ticks is counted and lasts until the test
// lets it go on. Only the thread that called hold_this_thread is held; every other thread
// sleeps and waits on the real clock.
class TickGate final : public Clock {
 public:
  // Must be called on the thread to be held, before its first sleep. Until then held_ is the
  // default id, which matches no running thread, so nobody is held.
  void hold_this_thread() {
    std::lock_guard lk(mu_);
    held_ = std::this_thread::get_id();
  }
  TimePoint now() override { return real_clock().now(); }
  void sleep_for(Duration d) override {
    std::unique_lock lk(mu_);
    if (std::this_thread::get_id() != held_) {
      // The lock is given up before the real sleep; otherwise a sleeping thread would block the
      // gate for all the others.
      lk.unlock();
      return real_clock().sleep_for(d);
    }
    // Sleeps are numbered from 1, and sleep n ends once released_ reaches n. A release that comes
    // early is therefore not lost: with released_ at 2, the second sleep returns at once.
    const int mine = ++asleep_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ >= mine; });
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& pred) override {
    // Waits with a deadline go to the real clock, and so does now(), so deadlines worked out from
    // one hold for the other.
    return real_clock().wait_until(lock, cv, deadline, pred);
  }
  bool wait_readable(int fd, Duration timeout) override { return real_clock().wait_readable(fd, timeout); }

  // Waits until the held thread has gone to sleep `n` times in all.
  bool wait_asleep(int n, std::chrono::seconds limit) {
    // asleep_ never goes down, so a sleep that has already ended still counts. Returns false when
    // the limit passes first.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return asleep_ >= n; });
  }
  // Ends the held thread's current (or next) sleep.
  void release() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  // Guards held_, asleep_ and released_. One condition variable serves both directions, sleeper to
  // test and test to sleeper, which is why notify_all is used.
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id held_;
  int asleep_ = 0;
  int released_ = 0;
};

}  // namespace

// No connection to the core outlives its request, the poller's included: a core that serves one
// connection at a time answers the poller's ticks and, between two of them, the local window's
// core_call.
TEST(PollerLoop, ACoreThatServesOneConnectionAtATimeAnswersThePollerAndCoreCall) {
  test::SerialHttpServer core;
  core.set("/v1/status", {200, R"({"state":"online","tray":"green","paused":false})"});
  core.set("/v1/events/recent?limit=50", {200, "[]"});
  core.set("/v1/settings", {200, R"({"max_concurrency":2})"});
  // Declared before the rig, which keeps a pointer to it, so that it is destroyed later.
  TickGate gate;
  ShellFixture rig({.clock = &gate});
  rig.core_ready(core.base_url(), "tok");
  vfw::WindowBuild b;
  b.label = "local";
  b.page = vfw::PageTarget::local("index.html");
  ASSERT_TRUE(rig.app->create_window(b));

  std::atomic<bool> stop{false};
  std::thread poller([&] {
    // Called inside the new thread and before the loop starts, so that the very first sleep is
    // already held.
    gate.hold_this_thread();
    run_status_poller(rig.app, &stop);
  });
  ASSERT_TRUE(gate.wait_asleep(1, std::chrono::seconds(30))) << "the first tick ended";
  // (Longer than the call's own 15 s limit, so that its answer is what comes back.)
  const auto call = rig.harness->invoke("local", "vmr-app://localhost/index.html", "core_call",
                                        R"({"method":"GET","path":"/v1/settings","body":null})",
                                        std::chrono::seconds(30));
  gate.release();
  // The result is kept and checked after the join, so that the thread is ended first even when the
  // second tick did not come.
  const bool second_tick = gate.wait_asleep(2, std::chrono::seconds(30));
  // The flag is set before the release: the poller wakes from its second sleep, sees it and ends
  // without a third tick, which would add requests to the list below.
  stop = true;
  gate.release();
  poller.join();

  EXPECT_EQ(call.status, 200) << call.body;
  // Parsing without exceptions turns a malformed body into a discarded value, which fails the
  // comparison and prints the body.
  EXPECT_EQ(Json::parse(call.body, nullptr, false), Json::parse(R"({"max_concurrency":2})")) << call.body;
  ASSERT_TRUE(second_tick);
  EXPECT_EQ(rig.state->last_status.get(), Json::parse(R"({"state":"online","tray":"green","paused":false})"));
  // Each request came on a connection of its own, in this order.
  std::vector<std::string> lines;
  std::set<int> connections;
  for (const auto& r : core.requests()) {
    lines.push_back(r.method + " " + r.target);
    connections.insert(r.connection);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /v1/status", "GET /v1/events/recent?limit=50", "GET /v1/settings",
                                             "GET /v1/status", "GET /v1/events/recent?limit=50"}));
  // The set drops repeated connection numbers, so the sizes match only if none of the five
  // requests shared a connection.
  EXPECT_EQ(connections.size(), lines.size());
}
