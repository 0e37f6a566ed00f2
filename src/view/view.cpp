/*
 * Keeps the shell's view state and its JSON form in step between the program and the main window's
 * page. Changes are pushed through emit_view, which stores, sends and then notifies, while the
 * shell_view command lets the page ask for the stored view. The way back from the console is
 * guarded by two flags in the shell state.
 */
#include "view/view.hpp"

#include "framework/app.hpp"
#include "state/state.hpp"

namespace vmr {

const char* phase_name(ShellView::Phase phase) {
  switch (phase) {
    case ShellView::Phase::Loading: return "loading";
    case ShellView::Phase::Offline: return "offline";
    case ShellView::Phase::SignedOut: return "signed_out";
    case ShellView::Phase::Starting: return "starting";
    case ShellView::Phase::Waiting: return "waiting";
    case ShellView::Phase::Cancelled: return "cancelled";
    case ShellView::Phase::Finishing: return "finishing";
    case ShellView::Phase::SignedIn: return "signed_in";
  }
  // A value that no case matches reads as loading.
  return "loading";
}

vfw::Json view_json(const ShellView& view) {
  vfw::Json j = vfw::Json::object();
  j["phase"] = phase_name(view.phase);
  switch (view.phase) {
    case ShellView::Phase::SignedOut:
      j["message"] = view.message ? vfw::Json(*view.message) : vfw::Json(nullptr);
      break;
    case ShellView::Phase::Waiting:
      j["display_code"] = view.display_code;
      j["verification_uri"] = view.verification_uri;
      j["expires_in"] = view.expires_in;
      break;
    case ShellView::Phase::Cancelled:
      // Here a missing message becomes an empty string, unlike SignedOut, which sends null.
      j["message"] = view.message.value_or("");
      break;
    default:
      break;
  }
  return j;
}

void emit_view(vfw::App& app, ShellView view) {
  auto shell = shell_state(app);
  // Built before the view is moved away below. Storing precedes sending, so a listener or page
  // that asks in response already gets the new view.
  vfw::Json payload = view_json(view);
  shell->view.set(std::move(view));
  app.emit_to("main", "shell://view", payload);
  if (auto listeners = app.find_managed_state<ViewListeners>()) listeners->changed.notify(app);
}

ShellView current_view(Shell& shell) { return shell.view.get(); }

void load_local_page(vfw::App& app) {
  auto shell = shell_state(app);
  if (!shell->console_shown.load()) return;
  vfw::Window main = app.get_window("main");
  if (!main) return;
  // Both flags are set before navigation begins, so code that consults them during the load sees a
  // local page expected; a later call stops at the test above.
  shell->local_nav_expected.exchange(true);
  shell->console_shown.exchange(false);
  auto url = Url::parse(kShellPageUrl);
  if (!url) return;
  (void)main.navigate(*url);
}

namespace {
void cmd_shell_view(const vfw::Invoke& inv) {
  auto shell = shell_state(inv.app());
  vfw::Json out = vfw::Json::object();
  out["view"] = view_json(current_view(*shell));
  out["version"] = inv.app().context().package.version;
  out["console_host"] = shell->console_url.host();
  inv.resolve(std::move(out));
}
}  // namespace

std::vector<CommandEntry> view_commands() {
  return {command("shell_view", Guard::ShellPage, Kind::Sync, cmd_shell_view)};
}

}  // namespace vmr
