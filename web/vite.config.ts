import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { resolve } from "node:path";

// The shared chunk (named "styles", with the one style sheet) holds what the shell page loads
// from the libraries and our shared module: React, the few icons and parts the shell page
// uses, bundler helpers. What only the local window's page uses (Radix, sonner, the rest of
// lucide, the local views) stays in that page's own module, so the shell page parses no code
// it never runs. The URL-opening module stays a separate chunk that is loaded on first use.
const openerModule = resolve(__dirname, "src/shared/opener/index.ts");
const shellEntry = resolve(__dirname, "shell.html");

type ModuleInfoOf = (id: string) => { importedIds: readonly string[] } | null;

// Every module the shell page loads at start: the static imports reachable from its entry.
let shellModules: Set<string> | undefined;
function reachableFromShell(getModuleInfo: ModuleInfoOf): Set<string> {
  if (shellModules) return shellModules;
  const seen = new Set<string>();
  const todo = [shellEntry];
  while (todo.length > 0) {
    const id = todo.pop() as string;
    if (seen.has(id)) continue;
    seen.add(id);
    for (const next of getModuleInfo(id)?.importedIds ?? []) todo.push(next);
  }
  shellModules = seen;
  return seen;
}

function sharedChunk(id: string, meta: { getModuleInfo: ModuleInfoOf }): string | undefined {
  if (id === openerModule) return undefined;
  const shared = id.startsWith("\0") || id.includes("/node_modules/") || id.includes("/src/shared/");
  if (!shared) return undefined;
  return reachableFromShell(meta.getModuleInfo).has(id) ? "styles" : undefined;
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
