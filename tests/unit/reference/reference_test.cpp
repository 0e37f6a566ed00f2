// The checks of the console's reference arguments: the input, the fetch id and the image id.
#include <gtest/gtest.h>

#include <string>

#include "reference/reference.hpp"

using namespace vmr;

TEST(ReferenceArguments, InputFetchIdAndImageId) {
  std::string han4999;
  // Each character takes three bytes, so the loop builds 14997 bytes that count as 4999. Cases
  // built on it would fail if the limit of 5000 were applied to bytes.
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

  // A fetch id is exactly 32 lower-case hex digits: the refused ones have an upper-case F, 31
  // digits, 33 digits, a "g", or nothing.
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

  // An image id is a decimal from 1 to 999 in its plain form. A leading zero, a sign, a space or a
  // trailing letter is refused even where a lenient number parser would accept the text.
  IdCase image_ids[] = {{"1", true},    {"7", true},     {"10", true},  {"999", true}, {"0", false},
                        {"00", false},  {"012", false},  {"1000", false}, {"", false},  {"+1", false},
                        {"1a", false},  {" 1", false},   {"-1", false}};
  for (const auto& c : image_ids) EXPECT_EQ(valid_image_id(c.in), c.ok) << c.in;
}
