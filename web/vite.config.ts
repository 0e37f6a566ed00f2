import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { resolve } from "node:path";

// The two pages are built one at a time (tools/build-pages.mjs), each into one self-contained
// script of its own: everything the page imports, libraries included, and nothing else. There
// is no shared chunk and no module loaded later, so the page's one <script type=module> with
// its integrity attribute covers every line of script the page runs; a module fetched by an
// `import` would carry no integrity of its own. Both builds write the same style sheet.
export const PAGES = {
  main: resolve(__dirname, "index.html"),
  shell: resolve(__dirname, "shell.html"),
} as const;

export type PageName = keyof typeof PAGES;

/** The page a build makes (`VMR_PAGE`: "main" for index.html, "shell" for shell.html); the
 *  development server serves both. */
function pageInput(command: "build" | "serve"): Record<string, string> {
  const name = process.env.VMR_PAGE;
  if (name === undefined && command === "serve") return { ...PAGES };
  if (name === undefined) throw new Error("the pages are built one at a time: npm run build (tools/build-pages.mjs)");
  if (!(name in PAGES)) throw new Error(`VMR_PAGE must be one of ${Object.keys(PAGES).join(", ")}, not "${name}"`);
  return { [name]: PAGES[name as PageName] };
}

export default defineConfig(({ command }) => ({
  plugins: [react(), tailwindcss()],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      input: pageInput(command),
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/[name]-[hash].js",
        // the one style sheet of both pages
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/styles-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
}));
