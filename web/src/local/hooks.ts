import { useCallback, useEffect, useRef, useState } from "react";

export interface Polling<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  refresh: () => Promise<void>;
}

/**
 * Runs the loader at mount, then again intervalMs after each run has finished (four times
 * that while the document is hidden). Runs never overlap; a failed run keeps the last data.
 * A change of intervalMs or of the values in extra restarts the loop.
 */
export function usePolling<T>(loader: () => Promise<T>, intervalMs: number, extra: readonly unknown[] = []): Polling<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const loaderRef = useRef(loader);
  loaderRef.current = loader;
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const value = await loaderRef.current();
      if (!mounted.current) return;
      setData(value);
      setError(null);
    } catch (err) {
      if (!mounted.current) return;
      setError(err);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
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

  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  return { data, error, loading, refresh };
}

/** The current time in milliseconds, renewed every intervalMs. */
export function useNow(intervalMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(id);
  }, [intervalMs]);
  return now;
}
