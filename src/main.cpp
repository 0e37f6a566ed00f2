// The companion's entry: hands the command line to start-up on the desktop backend.
#include "app/startup.hpp"
#include "framework/gtk/gtk_backend.hpp"

namespace {
int g_argc;
char** g_argv;
}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  std::vector<std::string> args(argv, argv + argc);
  vmr::ShellPlatform platform;
  platform.make_backend = [] { return make_gtk_backend(&g_argc, &g_argv); };
  platform.make_facilities = [] { return make_gtk_facilities(); };
  vmr::start_shell(args, std::move(platform));
}
