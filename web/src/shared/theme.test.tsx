import { describe, expect, it } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { useTheme } from "./theme";
import { freshPageEachTest, stubMatchMedia } from "../../test/pageState";

freshPageEachTest();

describe("theme and page start", () => {
  it.each([
    ["?theme=dark", false, "dark"],
    ["?theme=light", true, "light"],
    ["", true, "dark"],
    ["", false, "light"],
    ["?theme=other", true, "dark"],
  ])("query %s, system dark %s → %s", async (query, systemDark, theme) => {
    stubMatchMedia(systemDark);
    window.history.replaceState(null, "", `/index.html${query}`);
    const { result } = renderHook(() => useTheme());
    await waitFor(() => expect(result.current).toBe(theme));
    expect(document.documentElement.classList.contains("dark")).toBe(theme === "dark");
    expect(document.documentElement.style.colorScheme).toBe(theme);
  });

  it("follows a change of the system's preference", async () => {
    const media = stubMatchMedia(false);
    const { result } = renderHook(() => useTheme());
    await waitFor(() => expect(result.current).toBe("light"));
    act(() => media.set(true));
    expect(result.current).toBe("dark");
  });
});
