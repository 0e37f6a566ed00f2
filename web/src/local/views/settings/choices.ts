import type { Choice } from "../../ui";

const BROWSER_LABELS: Readonly<Record<string, string>> = {
  auto: "自动选择（推荐）",
  msedge: "Edge 浏览器",
  chrome: "Chrome 浏览器",
  bundled: "单独下载的浏览器",
};

export function browserLabel(key: string): string {
  return Object.prototype.hasOwnProperty.call(BROWSER_LABELS, key) ? BROWSER_LABELS[key] : "浏览器";
}

/** auto, msedge and chrome; bundled only while it is the current setting. */
export function browserChoices(current: string): Choice[] {
  const keys = current === "bundled" ? ["auto", "msedge", "chrome", "bundled"] : ["auto", "msedge", "chrome"];
  return keys.map((k) => ({ value: k, label: browserLabel(k) }));
}

export const CONCURRENCY_CHOICES: readonly Choice[] = [1, 2, 3].map((n) => ({ value: String(n), label: `${n} 个` }));
export const CACHE_CHOICES: readonly Choice[] = [2, 5, 10, 20].map((n) => ({ value: String(n), label: `${n} GB` }));

const PLAIN_BROWSER_HINT = "每个账号用单独的浏览器窗口，不影响你平时用的浏览器。";

export function browserHint(browser: string, detected: string | null): string {
  if (browser === "auto" && detected !== null && detected !== "auto") {
    return `现在用的是「${browserLabel(detected)}」。${PLAIN_BROWSER_HINT}`;
  }
  return PLAIN_BROWSER_HINT;
}
