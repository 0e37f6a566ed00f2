import { useHostEvent } from "../shared";
import { useCore } from "./CoreProvider";
import { CoreStartingView } from "./CoreStartingView";
import { SidebarLayout } from "./SidebarLayout";
import { desktopApi } from "./data";
import { navigateTo, useHashRoute, type Route } from "./routes";
import { AccountsPage } from "./views/accounts/AccountsPage";
import { HomePage } from "./views/home/HomePage";
import { JobsPage } from "./views/jobs/JobsPage";
import { LogsPage } from "./views/logs/LogsPage";
import { SettingsPage } from "./views/settings/SettingsPage";
import { PairingView } from "./views/pairing/PairingView";

function RoutedView({ route }: { route: Route }) {
  switch (route.page) {
    case "accounts":
      // A change of the focused account keeps the view, so a login it follows goes on being followed.
      return <AccountsPage focusId={route.accountId} />;
    case "jobs":
      return <JobsPage />;
    case "logs":
      return <LogsPage />;
    case "settings":
      return <SettingsPage />;
    default:
      return <HomePage />;
  }
}

export function AppGate() {
  const { status, unreachable, core } = useCore();
  const route = useHashRoute();

  useHostEvent(desktopApi.onNavigate, (r) => navigateTo(r));

  if (core.phase !== "ready" || (!status && unreachable)) {
    return <CoreStartingView core={core} unreachable={unreachable} />;
  }
  if (status && status.paired) {
    return (
      <SidebarLayout page={route.page}>
        <RoutedView route={route} />
      </SidebarLayout>
    );
  }
  if (status) return <PairingView revoked={status.revoked} />;
  return null;
}
