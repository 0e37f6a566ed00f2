import "@testing-library/jest-dom/vitest";
import { afterEach } from "vitest";
import { configure } from "@testing-library/dom";

// findBy… and waitFor wait for the page's own timers and promises; give them room under load
// (the limit only decides how long a wait for something that never comes takes to fail).
configure({ asyncUtilTimeout: 20_000 });

afterEach(async () => {
  if (typeof window === "undefined") return;
  const { cleanup } = await import("@testing-library/react");
  cleanup();
  delete window.__VELMORA_IPC__;
});
