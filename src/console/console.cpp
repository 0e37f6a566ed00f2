/*
 * Takes the main window from a stored session to a loaded console, or to a local page that says
 * why not. A web session is requested from the service and then placed in the web view as an entry
 * address or a cookie. Failures of kind signed_out or refused settle the matter with the
 * signed-out view, while unavailable is left for a later attempt. The pending route and the time
 * of the last silent renewal live in the shared shell state and link the separate entry points.
 */
#include "console/console.hpp"

#include "auth/auth_client.hpp"
#include "common/diag.hpp"
#include "console/monitor.hpp"
#include "routes/routes.hpp"
#include "view/view.hpp"
#include "windows/windows.hpp"

namespace vmr {

namespace {

void show_signed_out(vfw::App& app, std::optional<std::string> message) {
  emit_view(app, ShellView::signed_out(std::move(message)));
  load_local_page(app);
}

// Without a client or a store the answer is unavailable, not signed_out, so the missing part does
// not lead to cookies being cleared.
Result<WebSessionResponse, SessionError> web_session(Shell& shell, WebSessionDelivery delivery) {
  if (!shell.auth_client || !shell.session_store) return fail(SessionError::unavailable());
  return request_web_session(shell.token_cache, shell.refresh_lock, *shell.auth_client, *shell.session_store,
                             delivery);
}

// `ticket_asked`: the reply answers a ticket request already, so a cookie the web view does
// not take ends the road instead of asking again.
Result<void, SessionError> enter(vfw::App& app, const WebSessionResponse& session,
                                 const std::optional<std::string>& route, bool ticket_asked) {
  auto shell = shell_state(app);
  vfw::Window main = app.get_window("main");
  if (!main) return fail(SessionError::unavailable());
  if (session.enter_url) {
    auto entry = Url::parse(*session.enter_url);
    if (!entry || !entry->has_authority() || !same_origin(*entry, shell->console_url))
      return fail(SessionError::unavailable());
    (void)main.navigate(*entry);
    return {};
  }
  if (!session.cookie) return fail(SessionError::unavailable());
  // The cookie goes in before the navigation so that the page request can carry it. Without a
  // route the current page stays where it is.
  auto set = main.set_cookie(console_cookie(*session.cookie, shell->console_url, std::chrono::system_clock::now()));
  if (set) {
    if (route) (void)main.navigate(console_url_for_route(*shell, *route));
    return {};
  }
  shell_log("写 Cookie 失败，改用进入票据：" + set.error().text());
  if (ticket_asked) return fail(SessionError::unavailable());
  // The recursion goes one level deep at most. A ticket reply with an address takes the first
  // branch, and one whose cookie fails again stops at the test above.
  auto ticket = web_session(*shell, WebSessionDelivery::ticket);
  if (!ticket) return fail(ticket.error());
  return enter(app, ticket.value(), route, true);
}

}  // namespace

Result<void, SessionError> enter_console(vfw::App& app, const WebSessionResponse& session,
                                         const std::optional<std::string>& route) {
  return enter(app, session, route, false);
}

bool open_console(vfw::App& app) {
  auto shell = shell_state(app);
  if (!shell->session_store || !shell->session_store->load_session()) {
    show_signed_out(app, std::nullopt);
    return true;
  }
  if (shell->view.get().phase != ShellView::Phase::SignedIn) emit_view(app, ShellView::finishing());
  // Taking the route empties the slot, so it is used for one entry; the unavailable path at the
  // end puts it back.
  const std::string route = shell->pending_console_route.take().value_or(kDefaultConsoleRoute);

  // Gathers failures of the request and of the entry into one outcome, so that the switch below
  // treats both alike.
  Result<void, SessionError> outcome = [&]() -> Result<void, SessionError> {
    auto session = web_session(*shell, WebSessionDelivery::cookie);
    if (!session) return fail(session.error());
    return enter_console(app, session.value(), route);
  }();
  if (outcome) {
    emit_view(app, ShellView::signed_in());
    return true;
  }
  switch (outcome.error().kind) {
    case SessionError::Kind::signed_out:
      // Cookies are dropped only when the session has ended; a refusal leaves them in place.
      clear_console_cookies(app);
      show_signed_out(app, std::string(kSessionExpiredMessage));
      return true;
    case SessionError::Kind::refused:
      show_signed_out(app, outcome.error().message);
      return true;
    case SessionError::Kind::unavailable:
      break;
  }
  // Kept for the next entry, over whatever another caller put there meanwhile.
  shell->pending_console_route.set(route);
  return false;
}

void clear_console_cookies(vfw::App& app) {
  vfw::Window main = app.get_window("main");
  if (!main) return;
  auto cookies = main.cookies_for(shell_state(app)->console_url);
  if (!cookies) return;
  for (const vfw::Cookie& c : cookies.value()) (void)main.delete_cookie(c);
}

// The address is read before the local page loads, because loading replaces it. When the address
// yields no route, one already pending is kept.
void reauth_interactive(vfw::AppHandle app) {
  auto shell = shell_state(*app);
  if (vfw::Window main = app->get_window("main")) {
    if (auto address = main.url()) {
      if (auto route = route_to_resume(*address, shell->console_url)) shell->pending_console_route.set(*route);
    }
  }
  emit_view(*app, ShellView::starting());
  load_local_page(*app);
  hooks_of<ConsoleHooks>(*app).start_login(app);
}

Result<void, std::string> reauth_silent(vfw::AppHandle app) {
  auto shell = shell_state(*app);
  // The stamp is taken before the request, so a failed attempt also uses up the interval.
  if (!stamp_unless_recent(shell->last_silent_reauth, std::chrono::steady_clock::now(), kSilentReauthGap))
    return fail(std::string("too_frequent"));
  auto session = web_session(*shell, WebSessionDelivery::cookie);
  if (!session) {
    switch (session.error().kind) {
      case SessionError::Kind::signed_out:
        hooks_of<ConsoleHooks>(*app).sync_sign_out_item(*app);
        return fail(std::string("signed_out"));
      case SessionError::Kind::refused:
        return fail(session.error().message);
      case SessionError::Kind::unavailable:
        break;
    }
    return fail(std::string("unavailable"));
  }
  // With no route, a cookie reply renews the session without leaving the page, though an entry
  // address still navigates. Any failure at this stage, even a refused ticket, is reported as
  // unavailable.
  if (!enter_console(*app, session.value(), std::nullopt)) return fail(std::string("unavailable"));
  return {};
}

void try_auto_login(vfw::AppHandle app) {
  auto shell = shell_state(*app);
  if (!shell->session_store || !shell->session_store->load_session()) {
    show_signed_out(*app, std::nullopt);
    return;
  }
  // Checked after the stored session, so a missing session does not use up the interval. A silent
  // renewal 60 s ago blocks this sign-in, as 60 is below 120, but would not block another renewal
  // with its 10 s limit.
  if (!stamp_unless_recent(shell->last_silent_reauth, std::chrono::steady_clock::now(), kAutoLoginGap)) {
    show_signed_out(*app, std::string(kAutoLoginRefusedMessage));
    return;
  }
  if (!open_console(*app)) fall_back_offline(*app);
}

void reload_console(vfw::AppHandle app) {
  auto shell = shell_state(*app);
  if (vfw::Window main = app->get_window("main")) {
    auto url = main.url();
    // The "null" test comes first because two addresses without an authority would both give
    // "null" and compare equal.
    if (!url || url->origin_text() == "null" || url->origin_text() != shell->console_url.origin_text()) {
      wake_shell(*app);
    } else if (!main.reload()) {
      (void)main.eval("location.reload()");
    }
  }
  show_main_window(*app);
}

}  // namespace vmr
