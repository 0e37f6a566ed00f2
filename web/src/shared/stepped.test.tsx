import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "@testing-library/react";
import { LoaderCircle } from "lucide-react";
import { PingHalo, TurningIcon } from "./stepped";

afterEach(() => {
  vi.useRealTimers();
});

describe("stepped motions", () => {
  it("turns a loader a twelfth of a circle per step and stops the timer with the last one", () => {
    vi.useFakeTimers();
    const first = render(<TurningIcon icon={LoaderCircle} aria-hidden="true" />);
    const second = render(<TurningIcon icon={LoaderCircle} />);
    const a = first.container.querySelector("svg")!;
    const b = second.container.querySelector("svg")!;
    expect(vi.getTimerCount()).toBe(1);
    const before = a.style.transform;
    vi.advanceTimersByTime(1000 / 12 + 1);
    expect(a.style.transform).not.toBe(before);
    expect(b.style.transform).toBe(a.style.transform);
    // Twelve steps bring every loader back to where it was, and it goes on turning.
    const afterOne = a.style.transform;
    vi.advanceTimersByTime(1000);
    expect(a.style.transform).toBe(afterOne);
    vi.advanceTimersByTime(1000 / 12);
    expect(a.style.transform).not.toBe(afterOne);
    first.unmount();
    expect(vi.getTimerCount()).toBe(1);
    second.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("expands and fades the halo, then starts it again", () => {
    vi.useFakeTimers();
    const { container, unmount } = render(<PingHalo className="bg-red-500" />);
    const halo = container.querySelector<HTMLElement>("[data-motion=ping]")!;
    const seen: Array<[string, number]> = [];
    for (let i = 0; i < 12; i++) {
      vi.advanceTimersByTime(1000 / 12 + 0.1);
      seen.push([halo.style.transform, Number(halo.style.opacity)]);
    }
    const scales = seen.map(([t]) => Number(/scale\(([\d.]+)\)/.exec(t)![1]));
    expect(Math.max(...scales)).toBe(2);
    expect(Math.min(...scales)).toBe(1);
    expect(Math.min(...seen.map(([, o]) => o))).toBe(0);
    expect(Math.max(...seen.map(([, o]) => o))).toBeCloseTo(0.6);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
