// A program for the updater's tests, put into test packages (and test install folders) as the
// program. Like every start of the program, it first settles its install folder (and gives way
// to the old program when that undid the installation it came with); then it does
// what the file "probe-behaviour" beside it says, so that the old and the new version of an
// install folder behave as their own files tell:
//   old      reports and ends (exit code 0), as an old program started again
//   confirm  reports, confirms its start, ends
//   exit1    reports, ends with exit code 1 before confirming
//   crash    reports, dies of SIGSEGV
//   hang     reports, writes its process id into the file named by VMR_TEST_HUNG (if set), then
//            waits for ever without confirming
// The report, appended to the file named by VMR_TEST_STARTED, is one line "<behaviour> <argv>"
// and one line "fds" followed by every open descriptor above 2 when the probe started.
// With the arguments "--settle DIR PROGRAM" it only settles the working folders of DIR, as a
// second copy of the program starting beside an installation does.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/updater.hpp"

namespace fs = std::filesystem;

namespace {

std::string open_descriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return " ?";
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += " " + std::to_string(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--settle") {
    vfw::remove_update_leftovers({argv[2], argv[3]});
    return 0;
  }
  const std::string fds = open_descriptors();
  vfw::take_start_confirmation();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // What every start of the program does first; a new program whose installation never
  // confirmed gives way to the old one.
  if (vfw::remove_update_leftovers({exe.parent_path(), exe.filename()}) == vfw::Settled::undone) {
    (void)vfw::exec_program(exe, std::vector<std::string>(argv, argv + argc));
    return 2;
  }
  std::string behaviour;
  std::ifstream(exe.parent_path() / "probe-behaviour") >> behaviour;
  std::ostringstream line;
  line << behaviour;
  for (int i = 0; i < argc; ++i) line << ' ' << argv[i];
  if (const char* report = std::getenv("VMR_TEST_STARTED"))
    std::ofstream(report, std::ios::app) << line.str() << "\nfds" << fds << "\n";
  if (behaviour == "exit1") return 1;
  if (behaviour == "crash") {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The default action, not a handler a sanitizer may have put there: the process dies of it.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (behaviour == "hang") {
    if (const char* hung = std::getenv("VMR_TEST_HUNG")) std::ofstream(hung) << ::getpid();
    for (;;) ::pause();
  }
  if (behaviour == "confirm") vfw::confirm_started();
  return 0;
}
