// What this computer says about itself: the os-release file and the machine type.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/device.hpp"
#include "support/core_test_support.hpp"

namespace vmr {
namespace {

// PRETTY_NAME wins when it has text; an empty one counts as absent, so the last case falls back to
// NAME and gives "x". VERSION_ID is joined with a space when present, and ID alone gives no name.
TEST(OsRelease, PrettyNameElseNameAndVersion) {
  test::TempDir dir;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"# comment\nNAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=\"say \\\"hi\\\"\"\n", "say \"hi\""},
      {"ID=debian\n", std::nullopt},
      {"PRETTY_NAME=\"\"\nNAME=x\n", "x"},
  };
  for (const auto& [text, want] : cases) {
    const auto file = dir.path() / "os-release";
    // The temporary stream closes at the semicolon, so the text is on disk before it is read.
    // Opening also truncates, which clears the previous case.
    std::ofstream(file) << text;
    EXPECT_EQ(platform::os_release_name(file), want) << text;
  }
  EXPECT_FALSE(platform::os_release_name(dir.path() / "missing"));
}

TEST(MachineArch, KnownNamesMapped) {
  EXPECT_EQ(platform::arch_name("x86_64"), "x64");
  EXPECT_EQ(platform::arch_name("aarch64"), "arm64");
  // A name with no mapping passes through unchanged.
  EXPECT_EQ(platform::arch_name("riscv64"), "riscv64");
  EXPECT_FALSE(platform::machine_arch().empty());
}

}  // namespace
}  // namespace vmr
