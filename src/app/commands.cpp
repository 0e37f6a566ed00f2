/*
 * Joins the command lists of the program's areas into one table and looks up incoming calls in it;
 * a new area has to be added to the merge here to be reachable.
 */
#include "app/commands.hpp"

#include "accounts/accounts.hpp"
#include "autostart/log_on_commands.hpp"
#include "badge/badge.hpp"
#include "bridge/bridge.hpp"
#include "console/monitor.hpp"
#include "local/local_commands.hpp"
#include "navigation/navigation.hpp"
#include "reference/reference.hpp"
#include "signin/signin_commands.hpp"
#include "signout/signout.hpp"
#include "updates/updates.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"

namespace vmr {

// The table is built on the first call and then shared. Initialisation of a local static is
// thread-safe, and the returned reference stays valid while the program runs.
const CommandTable& command_table() {
  static const CommandTable table =
      merge_commands({accounts_commands(), badge_commands(), bridge_commands(), console_commands(), local_commands(),
                      log_on_commands(), navigation_commands(), reference_commands(), signin_commands(),
                      signout_commands(), updates_commands(), view_commands(), windows_commands()});
  return table;
}

bool dispatch_command(const vfw::Invoke& inv) { return dispatch_from(command_table(), inv); }

}  // namespace vmr
