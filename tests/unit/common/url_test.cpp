/*
 * Checks how addresses are parsed, normalised and taken apart. Each test hands text to Url::parse,
 * which gives an empty result for a broken address, and reads the parts from the value it returns.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include "common/url.hpp"

using vmr::Url;

TEST(Url, ParsesAndNormalises) {
  struct Case {
    const char* in;
    const char* out;
    const char* origin;
  } cases[] = {
      {"HTTPS://Console.Velmora.CN", "https://console.velmora.cn/", "https://console.velmora.cn"},
      {"https://console.velmora.cn:443/a/../b?x=1#f", "https://console.velmora.cn/b?x=1#f", "https://console.velmora.cn"},
      {"http://127.0.0.1:47880", "http://127.0.0.1:47880/", "http://127.0.0.1:47880"},
      {"http://u:p@host/x", "http://u:p@host/x", "http://host"},
      {"velmora://open?path=%2Fcontents", "velmora://open?path=%2Fcontents", "velmora://open"},
      {"mailto:a@b.c", "mailto:a@b.c", "null"},
      {"vmr-app://localhost/shell.html", "vmr-app://localhost/shell.html", "vmr-app://localhost"},
  };
  for (auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in;
    // Scheme and host become lower case, the default port goes and "/a/../b" shrinks to "/b". The
    // origin also leaves out user and password.
    EXPECT_EQ(u->to_string(), c.out) << c.in;
    EXPECT_EQ(u->origin_text(), c.origin) << c.in;
  }
}

TEST(Url, RejectsBrokenAddresses) {
  for (const char* bad : {"", "no scheme", "http://", "http://host:99999/", "http://ho st/", "1http://x/", "http://[::1/"})
    EXPECT_FALSE(Url::parse(bad)) << bad;
}

TEST(Url, QueryPairsAreDecoded) {
  auto u = Url::parse("velmora://auth/callback?state=a%20b&code=x+y&empty=");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query_param("state"), "a b");
  EXPECT_EQ(u->query_param("code"), "x y");
  // A key with nothing after the equals sign gives an empty text, while a missing key gives no
  // value at all.
  EXPECT_EQ(u->query_param("empty"), "");
  EXPECT_FALSE(u->query_param("missing"));
  EXPECT_EQ(u->host(), "auth");
  EXPECT_EQ(u->path(), "/callback");
}
