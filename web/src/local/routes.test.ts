import { describe, expect, it } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { navigateTo, parseRoute, routePath, useHashRoute } from "./routes";

const id65 = "a".repeat(65);
const id64 = "b".repeat(64);

describe("parseRoute", () => {
  it.each([
    ["#/accounts/a_b-9?x=1", { page: "accounts", accountId: "a_b-9" }],
    [`#/accounts/${id65}`, { page: "accounts" }],
    [`#/accounts/${id64}`, { page: "accounts", accountId: id64 }],
    ["#/accounts/a.b", { page: "accounts" }],
    ["#/accounts", { page: "accounts" }],
    ["#//accounts//x1", { page: "accounts", accountId: "x1" }],
    ["#/home", { page: "home" }],
    ["#/", { page: "home" }],
    ["", { page: "home" }],
    ["#/other", { page: "home" }],
    ["#/jobs/extra", { page: "jobs" }],
    ["#/logs?x", { page: "logs" }],
    ["/settings", { page: "settings" }],
    ["#/Jobs", { page: "home" }],
  ])("%s", (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
  });
});

describe("routePath", () => {
  it.each([
    [{ page: "home" as const }, "/"],
    [{ page: "accounts" as const }, "/accounts"],
    [{ page: "accounts" as const, accountId: "a1" }, "/accounts/a1"],
    [{ page: "jobs" as const, accountId: "ignored" }, "/jobs"],
    [{ page: "settings" as const }, "/settings"],
  ])("%o → %s", (route, path) => {
    expect(routePath(route)).toBe(path);
  });
});

describe("navigation", () => {
  it("writes the fragment and the hook follows it", async () => {
    window.location.hash = "#/jobs";
    const { result } = renderHook(() => useHashRoute());
    expect(result.current).toEqual({ page: "jobs" });
    await act(async () => {
      navigateTo({ page: "home" });
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(window.location.hash).toBe("#/");
    expect(result.current).toEqual({ page: "home" });
    await act(async () => {
      navigateTo("/accounts/a_b-9");
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(result.current).toEqual({ page: "accounts", accountId: "a_b-9" });
  });

  it("leaves the fragment alone when it is already the target", () => {
    window.location.hash = "#/logs";
    let changes = 0;
    const onChange = () => changes++;
    window.addEventListener("hashchange", onChange);
    navigateTo("/logs");
    window.removeEventListener("hashchange", onChange);
    expect(changes).toBe(0);
  });
});
