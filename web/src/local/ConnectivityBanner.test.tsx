import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installHost } from "../../test/hostStub";
import { ConnectivityBanner } from "./ConnectivityBanner";
import { freshPageEachTest } from "../../test/pageState";

freshPageEachTest();

describe("connectivity banner", () => {
  it("follows the answer and the events; the button retries", async () => {
    const host = installHost({ commands: { connectivity: { offline: true }, retry_connect: null } });
    render(<ConnectivityBanner />);
    const bar = await screen.findByRole("status");
    expect(bar).toHaveTextContent("网络中断，正在重试");
    fireEvent.click(screen.getByRole("button", { name: "立即重试" }));
    expect(host.calls.map((c) => c.cmd)).toContain("retry_connect");
    await act(async () => host.emit("shell://connectivity", { offline: false }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("outside the host shows with offline=1", async () => {
    window.history.replaceState(null, "", "/index.html?offline=1");
    render(<ConnectivityBanner />);
    expect(await screen.findByText("网络中断，正在重试")).toBeInTheDocument();
  });
});

