import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { sameData } from "./data/same";

/**
 * Reads true from the first render until the component unmounts (and again if it mounts
 * again): work that ends after an await checks it before it sets the component's state.
 */
export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

export interface Polling<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  refresh: () => Promise<void>;
}

/**
 * Runs the loader at mount, then again intervalMs after each run has finished (four times
 * that while the document is hidden). Runs never overlap; a failed run keeps the last data.
 * A run whose data equal the held data keeps the held object, so an unchanged reply renders
 * nothing again. A change of intervalMs or of the values in extra restarts the loop.
 */
export function usePolling<T>(loader: () => Promise<T>, intervalMs: number, extra: readonly unknown[] = []): Polling<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const loaderRef = useRef(loader);
  loaderRef.current = loader;
  const mounted = useMounted();

  const refresh = useCallback(async () => {
    try {
      const value = await loaderRef.current();
      if (!mounted.current) return;
      setData((held) => (held !== undefined && sameData(held, value) ? held : value));
      setError(null);
    } catch (err) {
      if (!mounted.current) return;
      setError(err);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    let active = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = async () => {
      await refresh();
      if (!active) return;
      const delay = document.visibilityState === "hidden" ? intervalMs * 4 : intervalMs;
      timer = setTimeout(run, delay);
    };
    void run();
    return () => {
      active = false;
      if (timer !== undefined) clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [intervalMs, refresh, ...extra]);

  return { data, error, loading, refresh };
}

// Every clock of the page runs on one timer per period, so that all the texts that renew each
// second change in the same frame and the page wakes once a second however many it shows.
interface Ticker {
  timer: ReturnType<typeof setInterval>;
  listeners: Set<() => void>;
}
const tickers = new Map<number, Ticker>();

function onTick(intervalMs: number, listener: () => void): () => void {
  let ticker = tickers.get(intervalMs);
  if (!ticker) {
    const listeners = new Set<() => void>();
    const timer = setInterval(() => {
      for (const l of [...listeners]) l();
    }, intervalMs);
    ticker = { timer, listeners };
    tickers.set(intervalMs, ticker);
  }
  const own = ticker;
  own.listeners.add(listener);
  return () => {
    own.listeners.delete(listener);
    if (own.listeners.size === 0) {
      clearInterval(own.timer);
      if (tickers.get(intervalMs) === own) tickers.delete(intervalMs);
    }
  };
}

/**
 * A value read from the current time, read again every intervalMs. The component renders again
 * only when the value read differs from the one it shows (by `same`, Object.is unless given),
 * so a text such as "3 分钟前" that reads the same for a minute is drawn once.
 */
export function useClock<T>(read: (now: number) => T, intervalMs = 1000, same: (a: T, b: T) => boolean = Object.is): T {
  const [, renderAgain] = useReducer((n: number) => n + 1, 0);
  const latest = useRef({ read, same });
  latest.current = { read, same };
  const shown = useRef<{ value: T } | null>(null);
  let value = read(Date.now());
  const before = shown.current;
  if (before !== null && same(before.value, value)) value = before.value;
  useEffect(() => {
    shown.current = { value };
  });
  useEffect(
    () =>
      onTick(intervalMs, () => {
        const { read: readNow, same: sameNow } = latest.current;
        const held = shown.current;
        if (held === null || !sameNow(held.value, readNow(Date.now()))) renderAgain();
      }),
    [intervalMs],
  );
  return value;
}
