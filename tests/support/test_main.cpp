// Entry of the test programs. The program's long-lived threads are detached by design (the
// status poller, the core supervisor, ...); a test that starts them leaves them running. The
// process therefore ends with _exit once the tests have run, so that no static destructor
// (OpenSSL's and libcurl's clean-up among them) runs while such a thread still works.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check the address sanitizer makes at exit: it is made here instead,
  // and a leak ends the process with its report.
  __lsan_do_leak_check();
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
