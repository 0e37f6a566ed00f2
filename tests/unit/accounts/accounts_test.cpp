// The check of the console's account argument.
#include <gtest/gtest.h>

#include "accounts/accounts.hpp"

using namespace vmr;

// Runs parse_account_id over a table: the hyphenated 8-4-4-4-12 hex form passes in either letter
// case, while missing, misplaced or replaced hyphens, braces, outer white space, a digit too few
// or too many and a non-hex letter are refused.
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
      // An accepted id comes back exactly as given; upper-case digits are not folded.
      EXPECT_EQ(*r, c.in);
    }
  }
}
