import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx,mjs}"],
    setupFiles: ["./test/setup.ts"],
    restoreMocks: true,
    // page tests render whole views in jsdom; the machine may be shared with other builds
    testTimeout: 20_000,
  },
});
