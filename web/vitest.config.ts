import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx,mjs}"],
    setupFiles: ["./test/setup.ts"],
    restoreMocks: true,
    // Page tests render whole views in jsdom; on a loaded machine (a CI box running the
    // native suite beside it) the largest take well over 20 s. The limit only catches a hang.
    testTimeout: 90_000,
  },
});
