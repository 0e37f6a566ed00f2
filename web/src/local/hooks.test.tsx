import { describe, expect, it, vi } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { usePolling } from "./hooks";
import { freshPageEachTest, setHidden } from "../../test/pageState";

freshPageEachTest();

describe("usePolling", () => {
  it("never overlaps, waits after each run, and is four times slower while hidden", async () => {
    vi.useFakeTimers();
    const starts: number[] = [];
    let running = 0;
    let overlapped = false;
    const loader = () => {
      starts.push(Date.now());
      running++;
      if (running > 1) overlapped = true;
      return new Promise<number>((resolve) =>
        setTimeout(() => {
          running--;
          resolve(starts.length);
        }, 500),
      );
    };
    const t0 = Date.now();
    const { result, unmount } = renderHook(() => usePolling(loader, 1000));
    expect(result.current.loading).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    // runs at 0, 1500 (500 load + 1000 wait), 3000
    expect(starts.map((s) => s - t0)).toEqual([0, 1500, 3000]);
    expect(result.current.data).toBe(2);
    expect(result.current.loading).toBe(false);
    setHidden(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500 + 3999);
    });
    expect(starts).toHaveLength(3);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(starts).toHaveLength(4);
    expect(overlapped).toBe(false);
    unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(starts).toHaveLength(4);
  });

  it("keeps the held object while the runs bring equal data, and renders nothing again", async () => {
    vi.useFakeTimers();
    let reply: unknown = { state: "online", jobs: [{ id: "a", deadline_at: null }], counts: { queued: 2 } };
    let runs = 0;
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return usePolling(() => {
        runs++;
        return Promise.resolve(JSON.parse(JSON.stringify(reply)));
      }, 1000);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const held = result.current.data;
    expect(held).toEqual(reply);
    const rendersLoaded = renders;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(runs).toBe(6);
    expect(result.current.data).toBe(held);
    // React may render once more before it settles on bailing out, never once a run
    expect(renders - rendersLoaded).toBeLessThanOrEqual(1);
    reply = { state: "online", jobs: [{ id: "a", deadline_at: "2024-05-10T10:15:00Z" }], counts: { queued: 2 } };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(result.current.data).toEqual(reply);
    expect(result.current.data).not.toBe(held);
  });

  it("keeps the last data when a load fails", async () => {
    let fail = false;
    const { result } = renderHook(() => usePolling(() => (fail ? Promise.reject(new Error("x")) : Promise.resolve("ok")), 60_000));
    await waitFor(() => expect(result.current.data).toBe("ok"));
    fail = true;
    await act(() => result.current.refresh());
    expect(result.current.data).toBe("ok");
    expect(result.current.error).toBeInstanceOf(Error);
    fail = false;
    await act(() => result.current.refresh());
    expect(result.current.error).toBeNull();
  });
});

