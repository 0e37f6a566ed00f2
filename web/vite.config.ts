import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { resolve } from "node:path";

// Everything both pages load (React, the libraries, our shared module and its style sheet)
// goes into one chunk named "styles"; each page keeps one module of its own, and the
// URL-opening module stays a separate chunk that is loaded on first use.
const openerModule = resolve(__dirname, "src/shared/opener/index.ts");

function sharedChunk(id: string): string | undefined {
  if (id === openerModule) return undefined;
  if (id.startsWith("\0")) return "styles"; // bundler helpers (preload, commonjs interop)
  if (id.includes("/node_modules/")) return "styles";
  if (id.includes("/src/shared/")) return "styles";
  return undefined;
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(__dirname, "index.html"),
        shell: resolve(__dirname, "shell.html"),
      },
      output: {
        manualChunks: sharedChunk,
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId === openerModule ? "assets/index-[hash].js" : "assets/[name]-[hash].js",
      },
    },
  },
});
