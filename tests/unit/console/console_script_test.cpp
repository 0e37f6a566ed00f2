// The console fallback script as the program carries it: the file of the source tree, its one
// placeholder replaced by the console origin as a JSON string.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "console/console_script.hpp"

namespace {

// Binary mode keeps the line endings as they are on disk, so the comparison with the embedded text
// is byte for byte. A file that cannot be opened yields an empty string, not an error.
std::string source_file() {
  std::ifstream in(std::string(VMR_SOURCE_DIR) + "/src/console/console_fallback.js", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts matches that do not overlap, since the search resumes behind each one. The searched text
// must not be empty, or the position would never advance.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(ConsoleScript, EmbeddedTextIsTheSourceFile) {
  const std::string file = source_file();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(vmr::console_fallback_template(), file);
  // The quotes belong to the placeholder, because the JSON string put in its place brings its own.
  EXPECT_EQ(count(file, "\"__CONSOLE_ORIGIN__\""), 1u);
}

struct OriginCase {
  std::string origin;
  std::string json;
};

class ConsoleScriptOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(ConsoleScriptOrigin, PlaceholderBecomesAJsonString) {
  const std::string script = vmr::console_fallback_script(GetParam().origin);
  EXPECT_EQ(count(script, "__CONSOLE_ORIGIN__"), 0u);
  EXPECT_NE(script.find("var CONSOLE_ORIGIN = " + GetParam().json + ";\n"), std::string::npos) << script.substr(0, 80);
  // Everything else is the file as it stands.
  std::string back = script;
  // Undoes the replacement at the first occurrence of the JSON text. For an origin that becomes
  // "", the origin's line must therefore hold the first pair of adjacent quotes in the script.
  back.replace(back.find(GetParam().json), GetParam().json.size(), "\"__CONSOLE_ORIGIN__\"");
  EXPECT_EQ(back, vmr::console_fallback_template());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleScriptOrigin,
    ::testing::Values(OriginCase{"http://127.0.0.1:47880", "\"http://127.0.0.1:47880\""},
                      OriginCase{"https://console.velmora.example", "\"https://console.velmora.example\""},
                      OriginCase{"https://a\"b\\c", "\"https://a\\\"b\\\\c\""},
                      OriginCase{"https://x\xe2\x80\xa8y</script>", "\"https://x\\u2028y</script>\""},
                      OriginCase{"https://bad\xff", "\"\""},
                      OriginCase{"", "\"\""}));

}  // namespace
