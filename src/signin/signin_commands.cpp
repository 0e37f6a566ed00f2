#include "signin/signin_commands.hpp"

#include "framework/ipc.hpp"

namespace vmr {

std::vector<CommandEntry> signin_commands(SignInContextFor context_for) {
  auto start = [context_for](const vfw::Invoke& inv) {
    auto ctx = context_for(inv.app());
    if (!ctx || !ctx->client || !ctx->store) return inv.reject("forbidden");
    start_login(ctx);
    inv.resolve(nullptr);
  };
  auto cancel = [context_for](const vfw::Invoke& inv) {
    auto ctx = context_for(inv.app());
    if (!ctx) return inv.reject("forbidden");
    cancel_login(*ctx);
    inv.resolve(nullptr);
  };
  return {
      command_of<>("auth_cancel", Guard::ShellPage, Kind::Sync, cancel),
      command_of<>("auth_start", Guard::ShellPage, Kind::Sync, start),
  };
}

}  // namespace vmr
