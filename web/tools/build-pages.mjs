#!/usr/bin/env node
// Builds the two local pages one after the other into one output folder:
//
//   node tools/build-pages.mjs [--outDir DIR] [--emptyOutDir] [--logLevel LEVEL]
//
// Each page gets one self-contained script (vite.config.ts): the build fails when a page's
// output holds a second script, a static or dynamic import, or a style sheet other than the one
// both pages share. Beside the output folder, DIR.modules.json records for each page the files
// it loads and the source modules that went into its script (those with rendered code), as
// paths below web/ ("src/shell.tsx", "node_modules/react-dom/cjs/react-dom.production.js").
import { build } from "vite";
import { writeFileSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");

// The pages in build order: the first build empties the folder when asked to.
const PAGES = [
  { name: "main", key: "/index.html" },
  { name: "shell", key: "/shell.html" },
];

function parseArgs(argv) {
  const opts = { outDir: join(webDir, "dist"), emptyOutDir: false, logLevel: undefined };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === "--outDir") opts.outDir = resolve(value());
    else if (arg === "--emptyOutDir") opts.emptyOutDir = true;
    else if (arg === "--logLevel") opts.logLevel = value();
    else throw new Error(`unknown argument ${arg}`);
  }
  return opts;
}

/** A module id as a path below web/, without the bundler's NUL mark and query (a virtual
 *  helper keeps its own name). */
export function moduleName(id) {
  const path = (id.startsWith("\0") ? id.slice(1) : id).split("?")[0];
  if (!path.startsWith("/")) return path;
  const rel = relative(webDir, path);
  return rel.startsWith("..") ? path : rel.split(sep).join("/");
}

/** What one page's build wrote: its script and style sheet, checked to be self-contained. */
export function describeOutput(page, output) {
  const chunks = output.filter((o) => o.type === "chunk");
  const styles = output.filter((o) => o.type === "asset" && o.fileName.endsWith(".css")).map((o) => "/" + o.fileName);
  if (chunks.length !== 1) {
    throw new Error(`${page.key}: ${chunks.length} scripts (${chunks.map((c) => c.fileName).join(", ")}), not one`);
  }
  const [chunk] = chunks;
  if (!chunk.isEntry) throw new Error(`${page.key}: its only script ${chunk.fileName} is not the page's entry`);
  const imports = [...chunk.imports, ...chunk.dynamicImports];
  if (imports.length > 0) throw new Error(`${page.key}: ${chunk.fileName} imports ${imports.join(", ")}`);
  if (styles.length !== 1) throw new Error(`${page.key}: ${styles.length} style sheets, not one`);
  const modules = Object.entries(chunk.modules)
    .filter(([, m]) => m.renderedLength > 0)
    .map(([id]) => moduleName(id));
  return { scripts: ["/" + chunk.fileName], styles, modules: [...new Set(modules)].sort() };
}

async function main(argv) {
  const opts = parseArgs(argv);
  const report = {};
  for (const [i, page] of PAGES.entries()) {
    process.env.VMR_PAGE = page.name;
    const result = await build({
      root: webDir,
      configFile: join(webDir, "vite.config.ts"),
      logLevel: opts.logLevel,
      build: { outDir: opts.outDir, emptyOutDir: i === 0 && opts.emptyOutDir, copyPublicDir: i === 0 },
    });
    const outputs = Array.isArray(result) ? result : [result];
    if (outputs.length !== 1 || !outputs[0].output) throw new Error(`${page.key}: unexpected build result`);
    report[page.key] = describeOutput(page, outputs[0].output);
  }
  const sheets = new Set(PAGES.map((p) => report[p.key].styles[0]));
  if (sheets.size !== 1) throw new Error(`the pages' style sheets differ: ${[...sheets].join(", ")}`);
  writeFileSync(`${opts.outDir}.modules.json`, JSON.stringify({ pages: report }, null, 2) + "\n");
}

const invokedDirectly = process.argv[1] !== undefined && resolve(process.argv[1]) === fileURLToPath(import.meta.url);
if (invokedDirectly) {
  main(process.argv.slice(2)).catch((err) => {
    process.stderr.write(`[build-pages] ${err.message}\n`);
    process.exitCode = 1;
  });
}
