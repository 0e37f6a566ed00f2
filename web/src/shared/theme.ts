import { useEffect, useState } from "react";

export type Theme = "light" | "dark";

/** The page is dark when `?theme=dark`, or when `theme` is not "light" and the system prefers dark. */
export function resolveTheme(search: string, prefersDark: boolean): Theme {
  const param = new URLSearchParams(search).get("theme");
  if (param === "dark") return "dark";
  if (param !== "light" && prefersDark) return "dark";
  return "light";
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.classList.toggle("dark", theme === "dark");
  root.style.colorScheme = theme;
}

const darkQuery = "(prefers-color-scheme: dark)";

function prefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(darkQuery).matches;
}

/** Decides the colour scheme, applies it to the root element and follows the system's preference. */
export function useTheme(): Theme {
  const [theme, setTheme] = useState<Theme>("light");
  useEffect(() => {
    const update = () => {
      const next = resolveTheme(window.location.search, prefersDark());
      applyTheme(next);
      setTheme(next);
    };
    update();
    if (typeof window.matchMedia !== "function") return;
    const mq = window.matchMedia(darkQuery);
    mq.addEventListener?.("change", update);
    return () => mq.removeEventListener?.("change", update);
  }, []);
  return theme;
}
