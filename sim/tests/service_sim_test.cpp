// The behaviours of the simulated web service that the companion's tests rely on: the ready
// line, the console probe, the device sign-in with real PKCE checks, the error answers, and
// update manifests whose packages verify with the build's test key.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/minisign.hpp"
#include "common/sim_util.hpp"
#include "sim_process.hpp"

using json = nlohmann::json;
using namespace std::chrono_literals;
using simtest::Child;

namespace {

// Runs one simulator process for a test and talks to it over HTTP. The port stays -1 unless a good
// ready line arrives within five seconds, so a test must check that port is above 0 before it
// sends anything. The process ends with this object, because proc owns the Child.
struct Service {
  std::unique_ptr<Child> proc;
  int port = -1;

  explicit Service(std::vector<std::string> args = {}) {
    // The port pair goes in front of the test's own arguments. The port really in use is then
    // taken from the ready line, so no test depends on a fixed number.
    args.insert(args.begin(), {"--port", "0"});
    proc = std::make_unique<Child>(SERVICE_SIM_BIN, args);
    auto line = proc->read_line(5s);
    const std::string prefix = "SERVICE-SIM-READY ";
    // rfind with position 0 only matches at the start of the line, so this is a prefix test.
    if (line && line->rfind(prefix, 0) == 0) {
      // With exceptions switched off, broken JSON gives a discarded value. That is no object, so
      // port keeps its -1 and the test's own check reports the failure.
      json j = json::parse(line->substr(prefix.size()), nullptr, false);
      if (j.is_object() && j["port"].is_number_integer()) port = j["port"];
    }
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    // A service that accepts the connection but does not answer fails the request after five
    // seconds and does not hang the test run.
    c.set_read_timeout(5s);
    return c;
  }

  // Opens a new client for each request and sends the Authorization header only when a token is
  // given. The result is empty when no HTTP answer came, which is different from an answer with an
  // error status.
  httplib::Result post(const std::string& path, const json& body, const std::string& bearer = "") const {
    auto c = client();
    httplib::Headers h;
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    return c.Post(path.c_str(), h, body.dump(), "application/json");
  }

  // Drops the HTTP status, so tests that check it use post() instead. Without an answer the result
  // is a null json. Indexing that gives null again, so a check such as is_string() fails in the
  // normal way.
  json post_json(const std::string& path, const json& body, const std::string& bearer = "") const {
    auto r = post(path, body, bearer);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
};

// A fresh verifier with its matching challenge. The order of the members matters: challenge is
// computed from verifier, which must therefore be initialised first. A second object serves the
// tests as a well-formed verifier that belongs to another sign-in.
struct Pkce {
  std::string verifier = sim::random_token(32);  // 43 characters
  std::string challenge = sim::pkce_challenge(verifier);
};

// A complete body for the start call. Only the challenge and the state vary; the state matters to
// the test that compares the callback address.
json start_body(const Pkce& p, const std::string& state = "state-1") {
  return {{"client",
           {{"app_version", "0.3.6"}, {"arch", "x64"}, {"hostname", "test-pc"}, {"os", "windows"},
            {"os_version", "Windows 11"}}},
          {"code_challenge", p.challenge},
          {"code_challenge_method", "S256"},
          {"state", state}};
}

const std::string kAuth = "/api/v1/desktop-auth";

// Gives an empty string when the file cannot be opened, so the caller has to check for empty.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The sign-in tests build their challenges with this same function. A fixed pair checks it without
// relying on the service to agree.
TEST(Pkce, ChallengeIsBase64UrlOfSha256) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(sim::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ServiceSim, ReadyLineAndConsoleProbe) {
  Service svc;
  ASSERT_GT(svc.port, 0);
  auto c = svc.client();
  auto head = c.Head("/");
  ASSERT_TRUE(head);
  // Anything below 500 counts as a console that is up, redirects and client errors included.
  EXPECT_LT(head->status, 500);
  auto login = c.Get("/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
}

// Follows one sign-in from start through approval and polling to a browser session. Each step uses
// what the one before returned: the request id, then the access token, then the cookie.
TEST(ServiceSim, FullDeviceSignInWithPkce) {
  Service svc;
  ASSERT_GT(svc.port, 0);
  Pkce p;
  json start = svc.post_json(kAuth + "/start", start_body(p));
  ASSERT_TRUE(start["request_id"].is_string()) << start.dump();
  EXPECT_TRUE(start["display_code"].is_string());
  EXPECT_TRUE(start["verification_uri_complete"].is_string());
  EXPECT_TRUE(start["expires_in"].is_number_unsigned());
  EXPECT_TRUE(start["interval"].is_number_unsigned());
  const std::string id = start["request_id"];

  // A verifier that does not hash to the challenge is refused, also while pending.
  Pkce other;
  auto bad = svc.post(kAuth + "/poll", {{"request_id", id}, {"code_verifier", other.verifier}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body)["code"], "invalid_grant");

  // The refused poll above must not use up or cancel the request: the right verifier still finds
  // it pending.
  EXPECT_EQ(svc.post_json(kAuth + "/poll", {{"request_id", id}, {"code_verifier", p.verifier}})["status"],
            "pending");

  json approved = svc.post_json("/__admin/auth/approve", {{"request_id", id}});
  EXPECT_EQ(approved["status"], "approved") << approved.dump();

  // Even after approval the tokens go only to the holder of the verifier.
  EXPECT_EQ(svc.post(kAuth + "/poll", {{"request_id", id}, {"code_verifier", other.verifier}})->status, 400);
  json poll = svc.post_json(kAuth + "/poll", {{"request_id", id}, {"code_verifier", p.verifier}});
  // This stops the test on failure, because the steps below need the tokens.
  ASSERT_EQ(poll["status"], "approved") << poll.dump();
  json tokens = poll["tokens"];
  ASSERT_TRUE(tokens["access_token"].is_string());
  ASSERT_TRUE(tokens["refresh_token"].is_string());

  json ws = svc.post_json(kAuth + "/web-session", {{"delivery", "cookie"}}, tokens["access_token"]);
  ASSERT_TRUE(ws["cookie"].is_object()) << ws.dump();
  // The answer gives name and value separately; they are joined here into the name=value form of a
  // Cookie header.
  std::string cookie = std::string(ws["cookie"]["name"]) + "=" + std::string(ws["cookie"]["value"]);
  auto c = svc.client();
  auto page = c.Get("/dashboard", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The same page without the cookie must redirect, which shows that the 200 above came from the
  // session. The client does not follow redirects by default, so the 302 itself is visible.
  auto anonymous = c.Get("/dashboard");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 302);
}

// Covers the other way to the tokens, where a code from the callback address is exchanged in place
// of polling. The exchange is tried in order: before approval, with a wrong verifier, correctly,
// and once more.
TEST(ServiceSim, DeepLinkCodeExchangeChecksVerifierAndIsSingleUse) {
  Service svc;
  ASSERT_GT(svc.port, 0);
  Pkce p;
  const std::string id = svc.post_json(kAuth + "/start", start_body(p, "st-xyz"))["request_id"];
  EXPECT_EQ(svc.post(kAuth + "/token", {{"request_id", id}, {"code", "early"}, {"code_verifier", p.verifier}})->status,
            400)
      << "a code before approval must not work";
  json d = svc.post_json("/__admin/auth/approve", {{"request_id", id}});
  const std::string code = d["code"];
  // The state from the start call comes back unchanged, and the code is URL-encoded inside the
  // address. The exchange below sends the plain code.
  EXPECT_EQ(d["callback_url"], "velmora://auth/callback?state=st-xyz&code=" + sim::url_encode(code));

  Pkce other;
  // A wrong verifier must not consume the code, since the next request succeeds with the same one.
  EXPECT_EQ(svc.post(kAuth + "/token", {{"request_id", id}, {"code", code}, {"code_verifier", other.verifier}})->status,
            400);
  auto ok = svc.post(kAuth + "/token", {{"request_id", id}, {"code", code}, {"code_verifier", p.verifier}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_TRUE(json::parse(ok->body)["access_token"].is_string());
  // Exactly the request that just succeeded, so the only reason left for a refusal is that the
  // code has been used.
  EXPECT_EQ(svc.post(kAuth + "/token", {{"request_id", id}, {"code", code}, {"code_verifier", p.verifier}})->status,
            400);
}

TEST(ServiceSim, PollOutcomesAsTheDesktopReadsThem) {
  Service svc;
  ASSERT_GT(svc.port, 0);
  // One row holds an admin call, its body without the request id, and the whole answer the next
  // poll must give. The json type reads a braced list of pairs that start with a string as an
  // object.
  struct Case {
    const char* admin;
    json admin_body;
    json expected;
  } cases[] = {
      {"/__admin/auth/deny", {{"reason", "user"}}, {{"status", "denied"}, {"reason", "user"}}},
      {"/__admin/auth/deny", {{"reason", "too_many_attempts"}}, {{"status", "denied"}, {"reason", "too_many_attempts"}}},
      {"/__admin/auth/expire", json::object(), {{"status", "expired"}}},
      {"/__admin/auth/slow-down", {{"interval", 7}}, {{"status", "slow_down"}, {"interval", 7}}},
  };
  for (const auto& c : cases) {
    // Each row starts its own sign-in, so an outcome such as denied cannot leak into the next row.
    Pkce p;
    const std::string id = svc.post_json(kAuth + "/start", start_body(p))["request_id"];
    // The rows are const, so the request id, known only now, is added to a copy.
    json body = c.admin_body;
    body["request_id"] = id;
    ASSERT_EQ(svc.post(c.admin, body)->status, 200) << c.admin;
    // Compares the whole object, so an extra member in the answer fails too. For slow-down, the
    // interval of 7 set by the admin call must come back as 7.
    EXPECT_EQ(svc.post_json(kAuth + "/poll", {{"request_id", id}, {"code_verifier", p.verifier}}), c.expected)
        << c.admin;
  }
}

// Walks one session through refresh, suspension and revocation. The order matters: revocation
// comes last because nothing works after it.
TEST(ServiceSim, SessionRefusalsCarryTheirCodes) {
  Service svc;
  ASSERT_GT(svc.port, 0);
  Pkce p;
  const std::string id = svc.post_json(kAuth + "/start", start_body(p))["request_id"];
  svc.post("/__admin/auth/approve", {{"request_id", id}});
  json t = svc.post_json(kAuth + "/poll", {{"request_id", id}, {"code_verifier", p.verifier}})["tokens"];
  const std::string access = t["access_token"], refresh = t["refresh_token"];

  // Refresh rotates the refresh token; the old one is refused with 401.
  json fresh = svc.post_json(kAuth + "/refresh", {{"refresh_token", refresh}});
  ASSERT_TRUE(fresh["refresh_token"].is_string()) << fresh.dump();
  EXPECT_NE(fresh["refresh_token"], refresh);
  EXPECT_EQ(svc.post(kAuth + "/refresh", {{"refresh_token", refresh}})->status, 401);

  // First no token at all, then one the service never issued; both are 401.
  EXPECT_EQ(svc.post(kAuth + "/web-session", {{"delivery", "cookie"}})->status, 401);
  EXPECT_EQ(svc.post(kAuth + "/web-session", {{"delivery", "cookie"}}, "vat_forged")->status, 401);

  // Suspension gives 403 with its own code, unlike the 401 of a bad token. It is lifted again
  // because the ticket request below must succeed with the same access token.
  svc.post("/__admin/tenant", {{"suspended", true}});
  auto suspended = svc.post(kAuth + "/web-session", {{"delivery", "cookie"}}, access);
  EXPECT_EQ(suspended->status, 403);
  EXPECT_EQ(json::parse(suspended->body)["code"], "tenant_suspended");
  svc.post("/__admin/tenant", {{"suspended", false}});

  // Uses the access token from before the refresh, so rotating the refresh token must leave it
  // valid.
  auto ticket = svc.post_json(kAuth + "/web-session", {{"delivery", "ticket"}}, access);
  EXPECT_TRUE(ticket["enter_url"].is_string()) << ticket.dump();

  EXPECT_EQ(svc.post(kAuth + "/revoke", json::object(), access)->status, 200);
  auto revoked = svc.post(kAuth + "/web-session", {{"delivery", "cookie"}}, access);
  EXPECT_EQ(revoked->status, 401);
  EXPECT_EQ(json::parse(revoked->body)["code"], "session_revoked");
  // Revoking with the access token must also end the refresh token that was issued by the
  // rotation, not just the first one.
  EXPECT_EQ(svc.post(kAuth + "/refresh", {{"refresh_token", fresh["refresh_token"]}})->status, 401);
}

// The same body is sent twice, before and after the pairing exists, so only the registration can
// change the outcome. The code is registered as ABCD-1234 and sent as ABCD1234, so the hyphen must
// not matter in the match.
TEST(ServiceSim, UnknownPairingCodeIsRefused) {
  Service svc;
  ASSERT_GT(svc.port, 0);
  Pkce p;
  json body = start_body(p);
  body["pairing_code"] = "ABCD1234";
  auto r = svc.post(kAuth + "/start", body);
  ASSERT_TRUE(r);
  // The exact status is left open here; the error code is what must match.
  EXPECT_GE(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["code"], "pairing_not_found");
  svc.post("/__admin/pairings", {{"user_code", "ABCD-1234"}});
  EXPECT_EQ(svc.post(kAuth + "/start", body)->status, 200);
}

TEST(ServiceSim, RequestLogKeepsTheBodyAsSent) {
  Service svc;
  ASSERT_GT(svc.port, 0);
  // Members out of byte order: the parsed copy sorts them, the raw copy must not.
  const std::string sent = R"({"state":"s","client":{"os":"linux","arch":"x64"},"code_challenge":"c"})";
  auto c = svc.client();
  // Sent directly as text, since post() takes a json and would sort the members before sending.
  // Only an answer is required, whatever its status, because the log is what counts here.
  ASSERT_TRUE(c.Post((kAuth + "/start").c_str(), sent, "application/json"));
  auto r = c.Get("/__admin/requests");
  ASSERT_TRUE(r);
  json log = json::parse(r->body);
  ASSERT_TRUE(log.is_array());
  ASSERT_FALSE(log.empty());
  // The start request must be the newest entry, so the query for the log must not show up behind
  // it.
  const json& last = log.back();
  EXPECT_EQ(last["path"], kAuth + "/start");
  EXPECT_EQ(last["raw"], sent);
  EXPECT_EQ(last["body"]["client"]["os"], "linux");
}

TEST(ServiceSim, BadRequestsGetClearErrorsAndTheServiceSurvives) {
  Service svc;
  ASSERT_GT(svc.port, 0);
  auto c = svc.client();
  // Each row pairs one bad request with its status and error code. The body is null for GET rows,
  // which never read it. The unknown request id comes with a verifier of 43 characters, the usual
  // length, so that the id is what gets refused.
  struct Case {
    const char* method;
    std::string path;
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {"POST", kAuth + "/start", "{broken", 400, "invalid_json"},
      {"POST", kAuth + "/poll", "[]", 400, "invalid_request"},
      {"POST", kAuth + "/start", R"({"state":"s","code_challenge":"x","code_challenge_method":"plain","client":{}})", 400, "invalid_request"},
      {"POST", kAuth + "/nothing", "{}", 404, "not_found"},
      {"GET", kAuth + "/start", nullptr, 405, "method_not_allowed"},
      {"POST", kAuth + "/poll", R"({"request_id":"nope","code_verifier":"0123456789012345678901234567890123456789abc"})", 404, "request_not_found"},
      {"GET", "/desktop/nightly/latest.json", nullptr, 404, "not_found"},
  };
  for (const auto& cs : cases) {
    httplib::Result r = std::string(cs.method) == "GET" ? c.Get(cs.path.c_str())
                                                        : c.Post(cs.path.c_str(), cs.body, "application/json");
    ASSERT_TRUE(r) << cs.path;
    EXPECT_EQ(r->status, cs.status) << cs.method << " " << cs.path;
    EXPECT_EQ(json::parse(r->body, nullptr, false)["code"], cs.code) << cs.path << ": " << r->body;
  }
  // Error answers alone would not show a crash after the last row, so the process itself is
  // checked.
  EXPECT_TRUE(svc.proc->running());
}

// A fault given on the command line hits the first start call only; the second succeeds. The
// retry_after of 7 must arrive as the text of the Retry-After header.
TEST(ServiceSim, InjectedFaultsAnswerOnceWithRetryAfter) {
  Service svc({"--fail-next", "status=429,path=/api/v1/desktop-auth/start,retry_after=7"});
  ASSERT_GT(svc.port, 0);
  Pkce p;
  auto first = svc.post(kAuth + "/start", start_body(p));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 429);
  EXPECT_EQ(first->get_header_value("Retry-After"), "7");
  EXPECT_EQ(svc.post(kAuth + "/start", start_body(p))->status, 200);

  svc.post("/__admin/fault/probe", {{"status", 503}});
  EXPECT_EQ(svc.client().Head("/")->status, 503);
  // Status 0 ends the probe fault, and the console answers normally again.
  svc.post("/__admin/fault/probe", {{"status", 0}});
  EXPECT_LT(svc.client().Head("/")->status, 500);
}

TEST(ServiceSim, ConsoleDownRefusesConnectionsThenComesBack) {
  Service svc;
  ASSERT_GT(svc.port, 0);
  ASSERT_EQ(svc.post("/__admin/fault/console-down", {{"ms", 1500}})->status, 200);
  bool refused = false;
  // The service answers the admin call before it goes down, so the first probes may still get
  // through. With 20 ms between them, 100 tries give it about two seconds.
  for (int i = 0; i < 100 && !refused; ++i) {
    auto c = svc.client();
    c.set_connection_timeout(1, 0);
    // An empty result means that no HTTP answer came; an error status would not count as refused.
    refused = !c.Head("/");
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  bool back = false;
  // At least 50 ms for each of 200 tries allows ten seconds or more, well above the 1500 ms of
  // downtime asked for.
  for (int i = 0; i < 200 && !back; ++i) {
    std::this_thread::sleep_for(50ms);
    auto r = svc.client().Head("/");
    back = r && r->status < 500;
  }
  EXPECT_TRUE(back);
}

TEST(ServiceSim, ManifestPackageVerifiesWithTheBuildTestKey) {
  const std::string pub = read_all(VMR_UPDATE_PUBKEY_FILE);
  ASSERT_FALSE(pub.empty());
  // Padded Base64 turns every three bytes into four characters, so 152 characters mean a key file
  // of 112 to 114 bytes.
  EXPECT_EQ(sim::base64_encode(pub).size(), 152u) << "the companion's setting is 152 characters";
  Service svc;
  ASSERT_GT(svc.port, 0);
  auto c = svc.client();
  for (const char* channel : {"stable", "beta"}) {
    auto m = c.Get((std::string("/desktop/") + channel + "/latest.json").c_str());
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200);
    json manifest = json::parse(m->body);
    EXPECT_TRUE(manifest["version"].is_string());
    json entry = manifest["platforms"]["windows-x86_64"];
    std::string url = entry["url"];
    // The manifest carries the whole signature file as Base64, so it is decoded before verifying.
    auto sig = sim::base64_decode(std::string(entry["signature"]));
    ASSERT_TRUE(sig);
    // Only the path is taken from the manifest's URL, and the request goes to the test's own port.
    // If the path part were absent, substr would throw and fail the test.
    auto pkg = c.Get(url.substr(url.find("/desktop/")).c_str());
    ASSERT_TRUE(pkg);
    ASSERT_EQ(pkg->status, 200);
    EXPECT_TRUE(sim::minisign::verify(pub, *sig, pkg->body)) << channel;
    // One added byte must break the signature, which shows that verify() really reads the content.
    EXPECT_FALSE(sim::minisign::verify(pub, *sig, pkg->body + "x")) << channel;

    // The reference tool agrees, when it is installed.
    if (std::system("command -v minisign >/dev/null 2>&1") == 0) {
      // Process id and channel in the name keep parallel test runs and the two rounds of the loop
      // apart.
      auto dir = std::filesystem::temp_directory_path() /
                 ("service-sim-test-" + std::to_string(::getpid()) + "-" + channel);
      std::filesystem::create_directories(dir);
      // The temporary streams close at the end of their statements, so both files are complete
      // before the tool runs. By default it looks for the signature beside the package, under the
      // same name plus .minisig.
      std::ofstream(dir / "pkg.zip", std::ios::binary) << pkg->body;
      std::ofstream(dir / "pkg.zip.minisig", std::ios::binary) << *sig;
      std::string cmd = "minisign -Vq -p '" + std::string(VMR_UPDATE_PUBKEY_FILE) + "' -m '" +
                        (dir / "pkg.zip").string() + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << channel;
      std::filesystem::remove_all(dir);
    }
  }

  // A manifest with a broken signature does not verify.
  svc.post("/__admin/update", {{"channel", "stable"}, {"bad_signature", true}});
  // The manifest is fetched again after the switch, as the one read in the loop still holds a good
  // signature.
  json manifest = json::parse(c.Get("/desktop/stable/latest.json")->body);
  std::string url = manifest["platforms"]["linux-x86_64"]["url"];
  auto sig = sim::base64_decode(std::string(manifest["platforms"]["linux-x86_64"]["signature"]));
  auto pkg = c.Get(url.substr(url.find("/desktop/")).c_str());
  // The signature must still decode and the package must still load, so that the refusal below
  // comes from verify().
  ASSERT_TRUE(sig && pkg);
  EXPECT_FALSE(sim::minisign::verify(pub, *sig, pkg->body));
}

// Signs with the key read back from its file and verifies with the public key of the original, so
// both halves must survive the round trip.
TEST(Minisign, SecretKeyFileRoundTripsAndSignsVerifiably) {
  auto key = sim::minisign::generate();
  auto again = sim::minisign::parse_secret_key_file(sim::minisign::secret_key_file(key));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pk, key.pk);
  std::string sig = sim::minisign::sign(*again, "data", "timestamp:1\tfile:x\thashed");
  std::string pub = sim::minisign::public_key_file(key);
  EXPECT_TRUE(sim::minisign::verify(pub, sig, "data"));
  EXPECT_FALSE(sim::minisign::verify(pub, sig, "datA"));
  // A valid signature must also fail under the public key of an unrelated, new pair.
  EXPECT_FALSE(sim::minisign::verify(sim::minisign::public_key_file(sim::minisign::generate()), sig, "data"));
  // The trusted comment is covered by the global signature.
  std::string forged = sig;
  // The replacement has the same length, six characters, so only the comment's content changes and
  // the layout stays intact.
  forged.replace(forged.find("file:x"), 6, "file:y");
  EXPECT_FALSE(sim::minisign::verify(pub, forged, "data"));
}
