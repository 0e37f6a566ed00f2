import { afterEach, beforeEach, vi } from "vitest";

/** Makes the document read as hidden or visible. */
export function setHidden(hidden: boolean) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
}

/** A stand-in for the system's colour-scheme query: `set` changes it and tells its listeners. */
export function stubMatchMedia(dark: boolean) {
  const listeners = new Set<() => void>();
  const mq = {
    matches: dark,
    addEventListener: (_: string, cb: () => void) => listeners.add(cb),
    removeEventListener: (_: string, cb: () => void) => listeners.delete(cb),
  };
  vi.stubGlobal("matchMedia", () => mq);
  window.matchMedia = (() => mq) as never;
  return {
    set(next: boolean) {
      mq.matches = next;
      listeners.forEach((cb) => cb());
    },
  };
}

/** Each test starts on index.html with the document visible, and leaves no fake timers, stubbed
 *  globals or theme class behind. */
export function freshPageEachTest() {
  beforeEach(() => {
    window.history.replaceState(null, "", "/index.html");
    setHidden(false);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    document.documentElement.className = "";
  });
}
