/*
 * Offers the sign-in to the shell page as two commands, both resolved without waiting for the
 * sign-in's outcome, which shows in the view instead.
 */
#include "signin/signin_commands.hpp"

#include "framework/ipc.hpp"
#include "signin/signin_context.hpp"

namespace vmr {

std::vector<CommandEntry> signin_commands() {
  auto start = [](const vfw::Invoke& inv) {
    auto ctx = sign_in_context(inv.app());
    if (!ctx || !ctx->client || !ctx->store) return inv.reject("forbidden");
    start_login(ctx);
    inv.resolve(nullptr);
  };
  auto cancel = [](const vfw::Invoke& inv) {
    auto ctx = sign_in_context(inv.app());
    // Cancelling uses the cell and the view, so a missing client or store does not matter here.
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
