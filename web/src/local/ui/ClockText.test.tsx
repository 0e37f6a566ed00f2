import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { formatCountdown, formatRelativeTime } from "../format";
import { ClockText } from "./ClockText";

const NOW = new Date(2024, 4, 10, 10, 0, 0).getTime();

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});

afterEach(() => {
  vi.useRealTimers();
});

const advance = (ms: number) => act(async () => await vi.advanceTimersByTimeAsync(ms));

/**
 * The writes under root from now on: a text swapped for a new node as the text it replaced, a
 * text node rewritten in place as "rewrite:" and its old text, other writes by their type.
 */
function recordTextWrites(root: Node) {
  const writes: string[] = [];
  const take = (list: MutationRecord[]) => {
    for (const r of list) {
      if (r.type === "characterData") writes.push(`rewrite:${r.oldValue}`);
      else if (r.type === "childList") {
        for (const n of r.removedNodes) writes.push(n.nodeType === Node.TEXT_NODE ? String(n.nodeValue) : "removed element");
        for (const n of r.addedNodes) if (n.nodeType !== Node.TEXT_NODE) writes.push("added element");
      } else writes.push(r.type);
    }
  };
  const observer = new MutationObserver(take);
  observer.observe(root, { subtree: true, childList: true, characterData: true, characterDataOldValue: true, attributes: true });
  return () => {
    take(observer.takeRecords());
    return writes;
  };
}

describe("clock texts", () => {
  it("swaps a text for a new node only when it reads differently, and leaves the view around it alone", async () => {
    let around = 0;
    const finished = new Date(NOW - 30_000).toISOString();
    function View() {
      around++;
      return (
        <p data-testid="line">
          完成于 <ClockText text={(now) => formatRelativeTime(finished, now)} />
        </p>
      );
    }
    render(<View />);
    expect(screen.getByTestId("line")).toHaveTextContent("完成于 刚刚");
    const writes = recordTextWrites(screen.getByTestId("line"));
    await advance(29_000); // still under a minute old
    expect(writes()).toEqual([]);
    await advance(1000);
    expect(screen.getByTestId("line")).toHaveTextContent("完成于 1 分钟前");
    await advance(59_000);
    await advance(1000);
    expect(screen.getByTestId("line")).toHaveTextContent("完成于 2 分钟前");
    expect(writes()).toEqual(["刚刚", "1 分钟前"]);
    expect(around).toBe(1);
  });

  it("renews a countdown every second, all clocks of a period on one timer, none after unmount", async () => {
    const deadline = NOW + 5000;
    const countdown = (now: number) => formatCountdown(Math.max(0, Math.floor((deadline - now) / 1000)));
    const { unmount } = render(
      <>
        <span data-testid="a">
          <ClockText text={countdown} />
        </span>
        <span data-testid="b">
          <ClockText text={countdown} />
        </span>
        <span data-testid="slow">
          <ClockText every={60_000} text={(now) => String(Math.floor((now - NOW) / 60_000))} />
        </span>
      </>,
    );
    expect(vi.getTimerCount()).toBe(2);
    const a = recordTextWrites(screen.getByTestId("a"));
    const slow = recordTextWrites(screen.getByTestId("slow"));
    for (let i = 0; i < 7; i++) await advance(1000);
    expect(a()).toEqual(["00:05", "00:04", "00:03", "00:02", "00:01"]);
    expect(screen.getByTestId("a")).toHaveTextContent("00:00");
    expect(screen.getByTestId("b")).toHaveTextContent("00:00");
    expect(slow()).toEqual([]);
    await advance(53_000);
    expect(screen.getByTestId("slow")).toHaveTextContent("1");
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("reads the new text at once when what it is read from changes", async () => {
    const { rerender } = render(<ClockText text={(now) => formatRelativeTime(new Date(NOW - 30_000).toISOString(), now)} />);
    expect(document.body).toHaveTextContent("刚刚");
    rerender(<ClockText text={(now) => formatRelativeTime(new Date(NOW - 180_000).toISOString(), now)} />);
    expect(document.body).toHaveTextContent("3 分钟前");
    await advance(1000);
    expect(document.body).toHaveTextContent("3 分钟前");
  });
});
