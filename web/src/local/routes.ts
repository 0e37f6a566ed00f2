import { useEffect, useState } from "react";

export type Page = "home" | "accounts" | "jobs" | "logs" | "settings";

export interface Route {
  page: Page;
  accountId?: string;
}

const PAGES: readonly Page[] = ["home", "accounts", "jobs", "logs", "settings"];
const ACCOUNT_ID = /^[A-Za-z0-9_-]{1,64}$/;

export function parseRoute(hash: string): Route {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  const pieces = text.split("?")[0].split("/").filter((p) => p !== "");
  const first = pieces[0] ?? "home";
  const page = (PAGES as readonly string[]).includes(first) ? (first as Page) : "home";
  if (page === "accounts" && pieces[1] !== undefined && ACCOUNT_ID.test(pieces[1])) {
    return { page, accountId: pieces[1] };
  }
  return { page };
}

export function routePath(route: Route): string {
  if (route.page === "accounts" && route.accountId) return `/accounts/${route.accountId}`;
  if (route.page === "home") return "/";
  return `/${route.page}`;
}

/** Moves the page to a route or a route text (the hash-change event follows). */
export function navigateTo(target: Route | string): void {
  let text: string;
  if (typeof target === "string") text = target;
  else if (target && typeof target === "object" && typeof target.page === "string") text = routePath(target);
  else return;
  if (window.location.hash !== `#${text}`) window.location.hash = text;
}

export function useHashRoute(): Route {
  const [route, setRoute] = useState<Route>(() => parseRoute(window.location.hash));
  useEffect(() => {
    const update = () => setRoute(parseRoute(window.location.hash));
    update();
    window.addEventListener("hashchange", update);
    return () => window.removeEventListener("hashchange", update);
  }, []);
  return route;
}
