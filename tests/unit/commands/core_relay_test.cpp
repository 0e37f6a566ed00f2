// The Content-Length rule of the image request, and what the console receives for each kind of
// core failure.
#include <gtest/gtest.h>

#include "commands/core_relay.hpp"
#include "core/core_image.hpp"

using namespace vmr;
using Json = vfw::Json;

// An empty result means "not a number" and is kept apart from a real zero: "0" gives 0, while ""
// and "+" give nothing. Blanks around the digits are dropped but not those between them, so "
// 26214401\t" gives 26214401 and "5 5" gives nothing.
TEST(ContentLength, NumbersOnlyWithAnOptionalPlus) {
  struct Case {
    const char* in;
    std::optional<unsigned long long> out;
  } cases[] = {
      {"26214400", 26214400ull},
      {" 26214401\t", 26214401ull},
      {"+5", 5ull},
      {"0", 0ull},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"5 5", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999999999", ~0ull},  // saturates: still above any limit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.in), c.out) << c.in;
}

// A status failure passes its error object through only when that object carries a text code. With
// a numeric code, an error that is plain text, or no error member, the answer falls back to
// unavailable, whatever the status number.
TEST(MapCoreError, PassThroughTooLargeOrUnavailable) {
  const Json core_error = Json::parse(R"({"code":"bound_elsewhere","message":"在别的电脑上","retry_after":null,"x":[1]})");
  const Json unavailable = {{"code", "unavailable"}};
  struct Case {
    const char* name;
    CoreCallError failure;
    Json expect;
  } cases[] = {
      {"status with an error object", CoreCallError::status(409, Json{{"error", core_error}}), core_error},
      {"status 404 with code and message", CoreCallError::status(404, Json::parse(R"({"error":{"code":"not_found","message":"m"}})")),
       Json::parse(R"({"code":"not_found","message":"m"})")},
      {"numeric code", CoreCallError::status(404, Json::parse(R"({"error":{"code":5}})")), unavailable},
      {"error not an object", CoreCallError::status(404, Json::parse(R"({"error":"not_found"})")), unavailable},
      {"no error member", CoreCallError::status(404, Json::parse(R"({"code":"not_found"})")), unavailable},
      {"null body", CoreCallError::status(500, nullptr), unavailable},
      {"too large", CoreCallError::too_large(26214400),
       Json{{"code", "too_large"}, {"message", "这张图太大了，没有读进来"}}},
      {"unavailable", CoreCallError::unavailable(), unavailable},
      {"bad response", CoreCallError::bad_response(), unavailable},
  };
  // The serialised texts are compared, so the null retry_after and the extra x member of
  // core_error must come through as well.
  for (const auto& c : cases) EXPECT_EQ(map_core_error(c.failure).dump(), c.expect.dump()) << c.name;
}
