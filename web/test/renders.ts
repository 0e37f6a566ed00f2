import { act } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";

/** The fixed "now" of the view tests, and a time that many ms from the epoch as the core writes it. */
export const NOW = new Date(2024, 4, 10, 10, 0, 0).getTime();
export const iso = (ms: number) => new Date(ms).toISOString();

/** Each test runs on fake timers from NOW, with its mocks cleared, at the local page's home route. */
export function fakeClockEachTest() {
  // rendering whole views in jsdom is slow on a busy machine
  vi.setConfig({ testTimeout: 20_000 });
  beforeEach(() => {
    vi.clearAllMocks();
    vi.useFakeTimers({ now: NOW });
    window.history.replaceState(null, "", "/index.html#/");
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}

/** Lets the fake timers run what is due now, inside act. */
export const flush = () => act(async () => await vi.advanceTimersByTimeAsync(0));

/**
 * The writes under root from now on. A text that is swapped for a new node gives the text it
 * replaced; a text node rewritten in place is a "rewrite" (a clock must never do that: see
 * LiveText); other writes give null.
 */
export function recordWrites(root: Node) {
  const writes: Array<{ replaced: string | null; rewrite: boolean; target: Node }> = [];
  const take = (list: MutationRecord[]) => {
    for (const r of list) {
      if (r.type === "characterData") writes.push({ replaced: r.oldValue, rewrite: true, target: r.target });
      else if (r.type === "childList") {
        for (const n of r.removedNodes) writes.push({ replaced: n.nodeType === Node.TEXT_NODE ? n.nodeValue : null, rewrite: false, target: r.target });
        if (r.removedNodes.length === 0) writes.push({ replaced: null, rewrite: false, target: r.target });
      } else writes.push({ replaced: null, rewrite: false, target: r.target });
    }
  };
  const observer = new MutationObserver(take);
  observer.observe(root, { subtree: true, childList: true, characterData: true, characterDataOldValue: true, attributes: true });
  return () => {
    take(observer.takeRecords());
    observer.disconnect();
    return writes;
  };
}

/** Lets the given seconds pass one at a time, each second's work done before the next. */
export async function seconds(n: number) {
  for (let i = 0; i < n; i++) await act(async () => await vi.advanceTimersByTimeAsync(1000));
}

