// Entry of the test programs. The program's long-lived threads are detached by design (the
// status poller, the core supervisor, ...); a test that starts them leaves them running. The
// process therefore ends with _exit once the tests have run, so that no static destructor
// (OpenSSL's and libcurl's clean-up among them) runs while such a thread still works.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
