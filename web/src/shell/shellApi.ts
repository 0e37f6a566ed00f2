import { hostOrDev, invoke, listen, type Unlisten } from "../shared";

export type ShellView =
  | { phase: "loading" }
  | { phase: "offline" }
  | { phase: "signed_out"; message: string | null }
  | { phase: "starting" }
  | { phase: "waiting"; display_code: string; verification_uri: string; expires_in: number }
  | { phase: "cancelled"; message: string }
  | { phase: "finishing" }
  | { phase: "signed_in" }
  | { phase: string; [key: string]: unknown };

export interface ShellViewReply {
  view: ShellView;
  version: string;
  console_host: string;
}

export const consoleHost: string = import.meta.env.VITE_CONSOLE_HOST || "console.velmora.cn";

const DEMO_PHASES = ["loading", "offline", "signed_out", "starting", "waiting", "cancelled", "finishing"];

/** A sample view chosen by the page's `view` query parameter, for development in a browser. */
export function demoShellView(search: string = window.location.search): ShellViewReply {
  const wanted = new URLSearchParams(search).get("view") ?? "";
  const phase = DEMO_PHASES.includes(wanted) ? wanted : "signed_out";
  let view: ShellView;
  switch (phase) {
    case "signed_out":
      view = { phase, message: null };
      break;
    case "waiting":
      view = {
        phase,
        display_code: "K7Q2MX",
        verification_uri: `https://${consoleHost}/device?code=K7Q2MX`,
        expires_in: 600,
      };
      break;
    case "cancelled":
      view = { phase, message: "核对码多次输错，这次登录已取消" };
      break;
    default:
      view = { phase };
  }
  return { view, version: "0.3.3", console_host: consoleHost };
}

const hostShell = {
  async info(): Promise<ShellViewReply> {
    return (await invoke("shell_view")) as ShellViewReply;
  },
  onView(cb: (view: ShellView) => void): Promise<Unlisten> {
    return listen<ShellView>("shell://view", cb);
  },
  async signIn(): Promise<void> {
    await invoke("auth_start");
  },
  async cancel(): Promise<void> {
    await invoke("auth_cancel");
  },
  async retry(): Promise<void> {
    await invoke("retry_connect");
  },
  async openLocal(): Promise<void> {
    await invoke("open_local", { route: "/" });
  },
};

/** Outside the host the page shows a sample view and its buttons do nothing. */
const devShell: typeof hostShell = {
  info: async () => demoShellView(),
  onView: async () => () => {},
  signIn: async () => {},
  cancel: async () => {},
  retry: async () => {},
  openLocal: async () => {},
};

export const shellApi = hostOrDev(hostShell, devShell);

export type ShellApi = typeof shellApi;
