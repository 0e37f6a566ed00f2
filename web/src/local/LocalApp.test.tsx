import { describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import { LocalApp } from "./LocalApp";
import { freshPageEachTest, stubMatchMedia } from "../../test/pageState";

freshPageEachTest();

describe("page start", () => {
  it("outside the host with theme=dark the whole page is dark", async () => {
    stubMatchMedia(false);
    window.history.replaceState(null, "", "/index.html?theme=dark&offline=1");
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("no core here")));
    render(<LocalApp />);
    expect(await screen.findByText("网络中断，正在重试")).toBeInTheDocument();
    expect(document.documentElement).toHaveClass("dark");
  });
});
