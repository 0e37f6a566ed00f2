import { describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { useHostEvent } from "./useHostEvent";
import { hostOrDev } from "./bridge";
import { installHost } from "../../test/hostStub";

function deferred<T>() {
  let resolve: (v: T) => void = () => {};
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("useHostEvent", () => {
  it("hands the initial answer and each event to the latest handler, then ends the subscription", async () => {
    let emit: (p: number) => void = () => {};
    const unlisten = vi.fn();
    const seen: string[] = [];
    const { rerender, unmount } = renderHook(({ tag }) => useHostEvent<number>(
      async (cb) => {
        emit = cb;
        return unlisten;
      },
      (p) => seen.push(`${tag}${p}`),
      async () => 0,
    ), { initialProps: { tag: "a" } });
    await act(async () => {});
    act(() => emit(1));
    rerender({ tag: "b" });
    act(() => emit(2));
    expect(seen).toEqual(["a0", "a1", "b2"]);
    unmount();
    expect(unlisten).toHaveBeenCalledTimes(1);
    emit(3);
    expect(seen).toHaveLength(3);
  });

  it("ends a subscription that resolves only after the unmount, and drops a late initial answer", async () => {
    const sub = deferred<() => void>();
    const first = deferred<string>();
    const handler = vi.fn();
    const unlisten = vi.fn();
    const { unmount } = renderHook(() => useHostEvent<string>(() => sub.promise, handler, () => first.promise));
    unmount();
    await act(async () => {
      sub.resolve(unlisten);
      first.resolve("late");
    });
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(handler).not.toHaveBeenCalled();
  });

  it("ignores a subscription or an initial request that fails", async () => {
    const handler = vi.fn();
    renderHook(() => useHostEvent<string>(() => Promise.reject(new Error("x")), handler, () => Promise.reject("y")));
    await act(async () => {});
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("hostOrDev", () => {
  it("sends each call to the host while its bridge is present, else to the stand-in", async () => {
    const api = hostOrDev({ name: async (x: string) => `host ${x}` }, { name: async (x: string) => `dev ${x}` });
    expect(await api.name("1")).toBe("dev 1");
    installHost();
    expect(await api.name("2")).toBe("host 2");
    delete window.__VELMORA_IPC__;
    expect(await api.name("3")).toBe("dev 3");
  });
});
