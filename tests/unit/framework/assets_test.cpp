// Serving the embedded asset table: fallbacks, MIME types, the policy header and its hashes.
#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>

#include "config/app_config.hpp"
#include "support/ipc_test_support.hpp"

using namespace ipc_test;

namespace {

// Checks how the framework answers asset requests, first from the table embedded in the build,
// then from small tables packed by hand. The fixture tests fetch files through serve() and compare
// them with values worked out again here: hashes from the served script bytes, and the page policy
// from the configured text plus the table's hashes. The later tests compress their own bodies with
// brotli(), damage some of them, and point the app context at a local table, so that table has to
// outlive the app's use of it.
const vfw::AssetTable& table() { return velmora_embedded_assets(); }

// Builds a script-src source in the quoted form the table stores. A 32-byte digest gives 44 base64
// characters with padding, so the result is 8 + 44 + 1 = 53 characters long. The buffer size from
// libsodium includes the terminating zero that the string conversion relies on.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The length test has to come first: with a tail longer than s, the unsigned subtraction would
// wrap and substr would throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Keys come back in table order, and an extension that matches nothing gives an empty list, so a
// loop over the result can pass without checking a single file.
std::vector<std::string> keys_ending(std::string_view ext) {
  std::vector<std::string> out;
  for (const auto& e : table().entries)
    if (ends_with(e.key, ext)) out.emplace_back(e.key);
  return out;
}

// The policy header a page must carry: the configured policy plus script-src with the hashes.
std::string expected_csp() {
  // The configured policy ends without a semicolon, so the separator is added here. The hashes
  // already carry their quotes and need only a space between them.
  std::string csp = vmr::content_security_policy() + "; script-src 'self'";
  for (auto h : table().script_hashes) csp += " " + std::string(h);
  return csp;
}

std::string brotli(const std::string& in) {
  // The buffer starts at the encoder's worst-case size. The encoder reads n as the capacity and
  // overwrites it with the real length; without the resize below, leftover zero bytes would follow
  // the stream and count as trailing data.
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

class Assets : public ::testing::Test {
 protected:
  void SetUp() override { app = make_app(nullptr); }
  void TearDown() override { wait_sole_owner(app); }
  // A failed request is recorded with its error text and yields an empty response, so the calling
  // test carries on and can report its other checks too.
  vfw::AssetResponse serve(std::string_view p) {
    auto r = app->serve_asset(p);
    EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error().text());
    return r ? *r : vfw::AssetResponse{};
  }
  vfw::AppHandle app;
};

}  // namespace

TEST_F(Assets, ThePolicyIsTheConfiguredOne) {
  EXPECT_EQ(vmr::content_security_policy(),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
            "http://ipc.localhost");
  EXPECT_EQ(vmr::content_security_policy().size(), 113u);
}

TEST_F(Assets, PagesAndTheirFallbacks) {
  const auto index = serve("/index.html");
  const auto shell = serve("/shell.html");
  ASSERT_FALSE(index.body.empty());
  // If both pages had the same body, the cases below could not tell which one a path had led to.
  ASSERT_NE(index.body, shell.body);
  // "/shell" finds shell.html without its extension, and a query or fragment plays no part in the
  // lookup. A path that matches nothing gets the index page, even one that looks like a script:
  // "/assets/none.js" is answered as text/html with the page policy.
  struct Case {
    const char* path;
    const vfw::AssetResponse* want;
  } cases[] = {
      {"/shell", &shell},
      {"/shell?theme=dark", &shell},
      {"/shell.html#x", &shell},
      {"/index.html?theme=light", &index},
      {"/", &index},
      {"", &index},
      {"/nothing/here", &index},
      {"/assets/none.js", &index},
  };
  for (const auto& c : cases) {
    auto r = serve(c.path);
    EXPECT_EQ(r.body, c.want->body) << c.path;
    EXPECT_EQ(r.mime, "text/html") << c.path;
    ASSERT_TRUE(r.csp) << c.path;
    EXPECT_EQ(*r.csp, expected_csp()) << c.path;
  }
  EXPECT_NE(shell.body.find("<html"), std::string::npos);
}

TEST_F(Assets, PolicyHeaderHoldsExactlyTheRecomputedScriptHashes) {
  auto scripts = keys_ending(".js");
  ASSERT_EQ(scripts.size(), 2u);  // each page's one self-contained script
  std::vector<std::string> recomputed;
  for (const auto& key : scripts) {
    auto r = serve(key);
    EXPECT_EQ(r.mime, "text/javascript") << key;
    EXPECT_FALSE(r.csp) << key;
    recomputed.push_back(sha256_source(r.body));
    EXPECT_EQ(recomputed.back().size(), 53u);
  }
  // The scripts were visited in key order while the table lists its hashes in byte order, so the
  // lists only compare equal after sorting.
  std::sort(recomputed.begin(), recomputed.end());
  std::vector<std::string> in_table(table().script_hashes.begin(), table().script_hashes.end());
  EXPECT_EQ(recomputed, in_table);  // same hashes, sorted by byte order
  for (const char* page : {"/index.html", "/shell.html"}) {
    std::string csp = *serve(page).csp;
    auto at = csp.find("script-src ");
    ASSERT_NE(at, std::string::npos);
    // Skips the 11 characters of "script-src " and takes the rest of the header, so the comparison
    // also fails if another directive or an extra source follows the hashes.
    std::string sources = csp.substr(at + 11);
    std::string want = "'self'";
    for (auto& h : recomputed) want += " " + h;
    EXPECT_EQ(sources, want) << page;
  }
  // One changed byte gives another hash, which the header does not hold.
  auto body = serve(scripts[0]).body;
  body[body.size() / 2] ^= 1;
  EXPECT_EQ(serve("/index.html").csp->find(sha256_source(body)), std::string::npos);
}

TEST_F(Assets, EveryOtherFileHasItsMimeTypeAndNoPolicy) {
  auto css = keys_ending(".css");
  ASSERT_EQ(css.size(), 1u);
  auto r = serve(css[0]);
  EXPECT_EQ(r.mime, "text/css");
  EXPECT_FALSE(r.csp);
  EXPECT_FALSE(r.body.empty());
  const std::pair<const char*, const char*> types[] = {
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ico", "image/vnd.microsoft.icon"}};
  for (auto [ext, mime] : types)
    for (const auto& key : keys_ending(ext)) {
      auto a = serve(key);
      EXPECT_EQ(a.mime, mime) << key;
      EXPECT_FALSE(a.csp) << key;
    }
  // The loop above passes when an extension has no files, so these two lines make sure that icons
  // and PNG images were really checked.
  EXPECT_FALSE(keys_ending(".ico").empty());
  EXPECT_FALSE(keys_ending(".png").empty());
}

TEST_F(Assets, PathsOutsideTheTableNeverEscapeIt) {
  const auto index = serve("/index.html");
  using namespace std::literals;
  // The sv suffix keeps the zero byte in the last path. As a plain C string it would end at
  // "/shell.html" and fetch the shell page. "/brand/../shell.html" also has to give the index
  // page, which shows that dot segments are not resolved before the lookup.
  for (std::string_view p : {"/../index.html"sv, "/../../etc/passwd"sv, "/assets/../../etc/passwd"sv,
                             "/..%2F..%2Fetc%2Fpasswd"sv, ".."sv, "/."sv, "//etc/passwd"sv, "/assets/"sv, "/assets"sv,
                             "/INDEX.HTML"sv, "/index.html/"sv, "/brand/../shell.html"sv, "\\..\\shell.html"sv,
                             "/shell.html\0.png"sv}) {
    auto r = serve(p);
    EXPECT_EQ(r.body, index.body) << p;
    EXPECT_EQ(r.mime, "text/html") << p;
  }
}

TEST(AssetTable, BrokenBodiesAndMissingFallbacksFail) {
  const std::string page = "<!doctype html><title>x</title>";
  const std::string good = brotli(page);
  const std::string truncated = good.substr(0, good.size() - 1);
  const std::string trailing = good + "garbage";
  const std::string big = brotli(std::string(100000, 'a') + "b");
  const std::string big_half = big.substr(0, big.size() / 2);
  const std::string head = good.substr(0, 3);
  const vfw::PackedAsset entries[] = {{"/good.html", good},     {"/truncated.html", truncated},
                                      {"/trailing.html", trailing}, {"/empty.js", ""},
                                      {"/big.js", big_half},    {"/head.html", head}};
  // The hash list is empty, so the policy expected for the good page ends at 'self'.
  vfw::AssetTable t{entries, {}, {}};
  // The context keeps a pointer to t, not a copy, so t is declared before the app and the test
  // waits for the app's other owners before it returns.
  auto app = make_app(nullptr, [&](vfw::AppContext& c) { c.assets = &t; });
  auto ok = app->serve_asset("/good.html");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, page);
  EXPECT_EQ(*ok->csp, vmr::content_security_policy() + "; script-src 'self'");
  for (const char* p : {"/truncated.html", "/trailing.html", "/empty.js", "/big.js", "/head.html"})
    EXPECT_FALSE(app->serve_asset(p)) << p;
  // Without "/index.html" a miss fails after the fallbacks.
  auto miss = app->serve_asset("/nothing/here?x=1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().text(), "asset not found: /nothing/here?x=1");
  wait_sole_owner(app);
}

TEST(AssetTable, ScriptsAreServedOnlyWithTheDigestTheBuildRecorded) {
  const std::string module = "export const answer = 42;\n";
  std::string changed = module;
  changed.back() = ' ';  // one byte off
  const std::string recorded = sha256_source(module);
  const std::string_view hashes[] = {recorded};
  // Three scripts cover the outcomes: one whose digest is listed, one of equal length that differs
  // in its last byte, and one that was never listed. All three are valid Brotli streams, so a
  // refusal can only come from the digest check.
  const std::string good = brotli(module), bad = brotli(changed), unlisted = brotli("console.log(1);\n");
  const std::string css = brotli("body{}");
  const vfw::PackedAsset entries[] = {
      {"/assets/shared.js", good}, {"/assets/shared-changed.js", bad}, {"/assets/extra.mjs", unlisted},
      {"/assets/styles.css", css}};
  vfw::AssetTable t{entries, hashes, {}};
  auto app = make_app(nullptr, [&](vfw::AppContext& c) { c.assets = &t; });
  struct Case {
    const char* path;
    bool served;
  } cases[] = {
      {"/assets/shared.js", true},
      {"/assets/shared-changed.js", false},
      {"/assets/extra.mjs", false},  // a script without a recorded digest
      {"/assets/styles.css", true},  // not a script: no digest needed
  };
  for (int round = 0; round < 2; ++round) {  // the second answer comes from the remembered check
    for (const auto& c : cases) {
      auto r = app->serve_asset(c.path);
      EXPECT_EQ(static_cast<bool>(r), c.served) << c.path << " round " << round;
      if (!c.served && !r) {
        EXPECT_EQ(r.error().text(), std::string("asset integrity check failed: ") + c.path);
      }
    }
  }
  EXPECT_EQ(app->serve_asset("/assets/shared.js")->body, module);
  wait_sole_owner(app);
}

TEST(AssetTable, EachBodyIsDecompressedOnceAndServedAlike) {
  const std::string page = "<!doctype html><title>once</title>";
  const std::string good = brotli(page);
  const std::string truncated = good.substr(0, good.size() - 1);
  const vfw::PackedAsset entries[] = {{"/index.html", good}, {"/truncated.html", truncated}};
  vfw::AssetTable t{entries, {}, {}};

  // The same body object for every request of one entry; nothing kept for a broken one.
  vfw::AssetBodies bodies;
  auto first = bodies.body(entries[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, page);
  // Comparing addresses shows that the stored body is handed out again; equal text alone would
  // also pass if it were decompressed a second time.
  EXPECT_EQ(bodies.body(entries[0]).get(), first.get());
  // Asking twice shows that a failed attempt leaves nothing behind that a second request could be
  // given.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(bodies.body(entries[1])) << i;

  // Served answers stay the same from the first request to the next, by any path that leads there.
  auto app = make_app(nullptr, [&](vfw::AppContext& c) { c.assets = &t; });
  auto a = app->serve_asset("/index.html");
  auto b = app->serve_asset("/");
  auto c = app->serve_asset("/index.html?x=1");
  ASSERT_TRUE(a && b && c);
  for (const auto* r : {&*b, &*c}) {
    EXPECT_EQ(r->body, page);
    EXPECT_EQ(r->mime, a->mime);
    EXPECT_EQ(r->csp, a->csp);
  }
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(app->serve_asset("/truncated.html")) << i;
  wait_sole_owner(app);
}

TEST(AssetTable, TheExportedDecompressionTakesExactlyOneStream) {
  const std::string text(70000, 'z');
  const std::string packed = brotli(text);
  EXPECT_EQ(vfw::decompress_asset(packed), text);
  // Compressing an empty string still produces a stream, which unpacks to an empty result. An
  // empty input holds no stream at all, so the last check expects a failure.
  EXPECT_EQ(vfw::decompress_asset(brotli("")), std::string());
  EXPECT_FALSE(vfw::decompress_asset(packed.substr(0, packed.size() - 1)));
  EXPECT_FALSE(vfw::decompress_asset(packed + "x"));
  EXPECT_FALSE(vfw::decompress_asset(""));
}
