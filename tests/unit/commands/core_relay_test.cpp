// The checks of the console's account and reference arguments, the Content-Length rule of the
// image request, and what the console receives for each kind of core failure.
#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "commands/core_relay.hpp"
#include "core/core_image.hpp"
#include "reference/reference.hpp"

using namespace vmr;
using Json = vfw::Json;

TEST(AccountId, OnlyUuidsPassUnchanged) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c01", true},
      {"5F1C2B7E-8D3A-4C61-9B2E-0A7D4E6F1C01", true},
      {"5f1C2b7E-8d3A-4c61-9B2e-0a7D4e6F1c01", true},
      {"5f1c2b7e8d3a4c619b2e0a7d4e6f1c01", false},
      {"{5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c01}", false},
      {"5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c0", false},
      {"5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c011", false},
      {"5f1c2b7-e8d3a-4c61-9b2e-0a7d4e6f1c01", false},
      {"5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c0g", false},
      {"5f1c2b7e-8d3a-4c61-9b2e_0a7d4e6f1c01", false},
      {" 5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c01", false},
      {"5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c01\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_account_id(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.in);
    }
  }
}

TEST(ReferenceArguments, InputFetchIdAndImageId) {
  std::string han4999;
  for (int i = 0; i < 4999; ++i) han4999 += "\xe5\x9b\xbe";  // 图
  struct InputCase {
    std::string in;
    bool ok;
  } inputs[] = {
      {"x", true},
      {"  x  ", true},
      {"", false},
      {" \t\r\n", false},
      {"\u3000\u00a0", false},  // Unicode white space only
      {std::string(5000, 'x'), true},
      {std::string(5001, 'x'), false},
      {" " + std::string(4999, 'x'), true},
      {"  " + std::string(4999, 'x'), false},  // counted untrimmed
      {han4999 + "x", true},                   // 5000 scalar values, 14998 bytes
      {han4999 + "xy", false},
  };
  for (const auto& c : inputs) EXPECT_EQ(valid_reference_input(c.in), c.ok) << c.in.substr(0, 20) << " " << c.in.size();

  struct IdCase {
    std::string in;
    bool ok;
  } fetch_ids[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef0123456789abcdeF", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  for (const auto& c : fetch_ids) EXPECT_EQ(valid_fetch_id(c.in), c.ok) << c.in;

  IdCase image_ids[] = {{"1", true},    {"7", true},     {"10", true},  {"999", true}, {"0", false},
                        {"00", false},  {"012", false},  {"1000", false}, {"", false},  {"+1", false},
                        {"1a", false},  {" 1", false},   {"-1", false}};
  for (const auto& c : image_ids) EXPECT_EQ(valid_image_id(c.in), c.ok) << c.in;
}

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
  for (const auto& c : cases) EXPECT_EQ(map_core_error(c.failure).dump(), c.expect.dump()) << c.name;
}
