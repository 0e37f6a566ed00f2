// The core link's state, its JSON form, the external core, the token, and the error values
// and time-outs of core_call.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "core/core_client.hpp"
#include "core/core_link.hpp"
#include "core/core_supervisor.hpp"
#include "support/core_test_support.hpp"

using namespace vmr;

// Checks the link's state, endpoint, token, time-outs and error values without a working core.
// set_core_state stores a state in a CoreLink and then tells the listener, while
// core_state_snapshot and core_endpoint read back what the link holds. connect_external_core fills
// the endpoint from two variables and reports ready. For core_call_checked the kind of error shows
// how far a call got: bad_response for one refused beforehand, unavailable for one that was tried
// and failed.
TEST(CoreState, JsonFormHasPhaseRestartsMessageInOrder) {
  struct Case {
    CoreState state;
    const char* json;
  } cases[] = {
      {{CorePhase::starting, 0, std::nullopt}, R"({"phase":"starting","restarts":0,"message":null})"},
      {{CorePhase::ready, 3, std::nullopt}, R"({"phase":"ready","restarts":3,"message":null})"},
      {{CorePhase::restarting, 7, std::string(kCoreRestartingMessage)},
       R"({"phase":"restarting","restarts":7,"message":"后台服务意外停止，正在重新启动"})"},
      {{CorePhase::failed, 0, std::string(kCoreMissingMessage)},
       R"({"phase":"failed","restarts":0,"message":"程序文件不完整，请重新安装Velmora"})"},
      {{CorePhase::stopped, 4294967295u, std::string("")}, R"({"phase":"stopped","restarts":4294967295,"message":""})"},
  };
  // Comparing the dumped text makes key order count. The largest 32-bit count must come out
  // unsigned, and an empty message stays "" while an absent one becomes null.
  for (const auto& c : cases) EXPECT_EQ(serialize_core_state(c.state).dump(), c.json);
}

TEST(CoreState, SetStoresWithCurrentRestartsThenTellsTheListener) {
  CoreLink link("/nonexistent/logs");
  EXPECT_EQ(core_state_snapshot(link), (CoreState{CorePhase::starting, 0, std::nullopt}));

  std::vector<std::pair<CoreState, CoreState>> seen;  // (given, snapshot inside the listener)
  // Taking a snapshot inside the listener records what other readers would see at that moment, and
  // needs the state to be readable while the listener runs.
  link.set_state_listener([&](const CoreState& s) { seen.emplace_back(s, core_state_snapshot(link)); });
  set_core_state(link, CorePhase::ready);
  // set_core_state takes no count; it reads this one. The first state therefore carries 0 and the
  // second 5.
  link.restarts = 5;
  set_core_state(link, CorePhase::restarting, std::string("m"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, (CoreState{CorePhase::ready, 0, std::nullopt}));
  EXPECT_EQ(seen[1].first, (CoreState{CorePhase::restarting, 5, std::string("m")}));
  // The state is stored before the listener runs.
  EXPECT_EQ(seen[1].second, seen[1].first);
  EXPECT_EQ(core_state_snapshot(link), seen[1].first);
}

TEST(CoreExternal, EndpointFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<CoreEndpoint> endpoint;
  } cases[] = {
      {{}, std::nullopt},
      {{{"VMR_CORE_URL", "http://127.0.0.1:47821//"}}, CoreEndpoint{"http://127.0.0.1:47821", ""}},
      {{{"VMR_CORE_URL", "http://127.0.0.1:47821"}, {"VMR_CORE_TOKEN", "qjw"}}, CoreEndpoint{"http://127.0.0.1:47821", "qjw"}},
      {{{"VMR_CORE_URL", "http://h:1/base/"}, {"VMR_CORE_TOKEN", ""}}, CoreEndpoint{"http://h:1/base", ""}},
      {{{"VMR_CORE_URL", ""}}, CoreEndpoint{"", ""}},
  };
  for (const auto& c : cases) {
    CoreLink link("/nonexistent/logs");
    test::StateRecorder rec(link);
    // This lookup stands in for the process environment, so variables set outside the test have no
    // effect.
    auto env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const bool external = connect_external_core(link, env);
    EXPECT_EQ(external, c.endpoint.has_value());
    EXPECT_EQ(core_endpoint(link), c.endpoint);
    if (external) {
      // Connecting reports exactly one state, ready, without passing through starting first.
      ASSERT_EQ(rec.states().size(), 1u);
      EXPECT_EQ(rec.states()[0].phase, CorePhase::ready);
    } else {
      EXPECT_TRUE(rec.states().empty());
    }
  }
}

TEST(CoreExternal, ReadsTheProcessEnvironmentByDefault) {
  test::ScopedEnv url("VMR_CORE_URL", "http://127.0.0.1:9/");
  test::ScopedEnv token("VMR_CORE_TOKEN", std::nullopt);
  CoreLink link("/nonexistent/logs");
  // Called without a lookup, so the values come from the process environment prepared by the two
  // ScopedEnv objects, which must still be alive here.
  ASSERT_TRUE(connect_external_core(link));
  EXPECT_EQ(core_endpoint(link), (CoreEndpoint{"http://127.0.0.1:9", ""}));
  EXPECT_EQ(core_state_snapshot(link).phase, CorePhase::ready);
}

TEST(CoreToken, SixtyFourLowerCaseHexDigitsNewEachTime) {
  std::set<std::string> seen;
  // 64 hex digits stand for 32 bytes. The anchors and the fixed count reject longer, shorter or
  // upper-case tokens.
  const std::regex hex("^[0-9a-f]{64}$");
  for (int i = 0; i < 50; ++i) {
    auto t = make_core_token();
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(std::regex_match(*t, hex)) << *t;
    // insert reports false for a value already in the set, so a token repeated within the 50
    // rounds fails here.
    EXPECT_TRUE(seen.insert(*t).second);
  }
}

TEST(CoreCallTimeout, ByTextFoundAnywhereInThePath) {
  // The whole string is searched, query included. A path that holds both "/self-test" and
  // "/diagnostics" gets 200, not 120, so the shorter time-out applies only when neither of the
  // longer ones matches.
  struct Case {
    const char* path;
    unsigned secs;
  } cases[] = {
      {"/v1/status", 15},
      {"/v1/accounts/a1/recheck", 200},
      {"/v1/accounts/a1/recheck?x=1", 200},
      {"/v1/x?after=/recheck", 200},
      {"/v1/recheckable", 200},  // the text, not a segment
      {"/v1/self-test", 200},
      {"/v1/diagnostics", 120},
      {"/v1/diagnostics/recheck", 200},  // "/recheck" is tested first
      {"/v1/self-test/diagnostics", 200},
      {"/v1/events/recent?limit=500", 15},
      {"/v1/Recheck", 15},  // case matters
      {"", 15},
  };
  for (const auto& c : cases) EXPECT_EQ(core_call_timeout(c.path), c.secs) << c.path;
}

TEST(CoreCallError, JsonForms) {
  // Only status carries a code and a body, and only too_large a maximum. A status without a JSON
  // body writes null and does not leave the key out.
  struct Case {
    CoreCallError err;
    const char* json;
  } cases[] = {
      {CoreCallError::unavailable(), R"({"kind":"unavailable"})"},
      {CoreCallError::bad_response(), R"({"kind":"bad_response"})"},
      {CoreCallError::status(404, nullptr), R"({"kind":"status","code":404,"body":null})"},
      {CoreCallError::status(429, Json::parse(R"({"error":{"code":"busy","message":"m","retry_after":3}})")),
       R"({"kind":"status","code":429,"body":{"error":{"code":"busy","message":"m","retry_after":3}}})"},
      {CoreCallError::too_large(20971520), R"({"kind":"too_large","max":20971520})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_json().dump(), c.json);
}

TEST(CoreCall, RefusedCallersAndPathsSendNothing) {
  // An endpoint nobody listens on would make a sent request fail with "unavailable"; a
  // refusal is "bad_response" before anything is sent.
  CoreLink link("/nonexistent/logs");
  *link.endpoint.lock() = CoreEndpoint{"http://127.0.0.1:1", "t"};
  // The caller must be exactly "local" and the path must begin with "/v1/", both with case
  // counting. Segments of one or two dots are refused wherever they stand, also when written as
  // %2e or %2E and when a backslash ends them.
  struct Case {
    const char* caller;
    const char* path;
  } cases[] = {
      {"main", "/v1/status"},
      {"", "/v1/status"},
      {"Local", "/v1/status"},
      {"local", "/v1"},
      {"local", "/v2/status"},
      {"local", "v1/status"},
      {"local", "/V1/status"},
      {"local", ""},
      {"local", "/v1/../v2/status"},
      {"local", "/v1/%2e%2E/shutdown"},
      {"local", "/v1/./status"},
      {"local", "/v1/..\\admin"},
      {"local", "/v1/a/.."},
  };
  for (const auto& c : cases) {
    auto r = core_call_checked(link, c.caller, "GET", c.path, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.caller << " " << c.path;
    EXPECT_EQ(r.error(), CoreCallError::bad_response()) << c.caller << " " << c.path;
  }
  // Dots inside names and in the query are fine: these are sent (and fail in transport).
  for (const char* path : {"/v1/a..b", "/v1/status?x=../y", "/v1/.well"}) {
    // In "/v1/status?x=../y" the dots come after the question mark, so they are no path segment;
    // "a..b" and ".well" are longer names that merely contain dots.
    auto r = core_call_checked(link, "local", "GET", path, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreCallError::unavailable()) << path;
  }
}

TEST(CoreRequest, NoEndpointIsUnavailableAtOnce) {
  CoreLink link("/nonexistent/logs");
  // Nothing has set an endpoint on this link, so there is no address to send to. The caller gets
  // the same error as for a failed connection and needs no separate case.
  auto r = core_request(link, "GET", "/v1/status", std::nullopt, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreCallError::unavailable());
}
