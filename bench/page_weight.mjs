#!/usr/bin/env node
// What each local page loads at start: the scripts and style sheets its document names, in
// bytes as built and as Brotli (how the asset table stores them), and for each page's script
// the number of source modules that went into it (from the build's dist.modules.json).
//
//   node bench/page_weight.mjs [dist]      (default build/web/dist)
import { existsSync, readFileSync } from "node:fs";
import { brotliCompressSync, constants as zc } from "node:zlib";
import { join, resolve } from "node:path";

const dist = resolve(process.argv[2] ?? "build/web/dist");
const report = existsSync(`${dist}.modules.json`) ? JSON.parse(readFileSync(`${dist}.modules.json`, "utf8")).pages : {};
const kb = (n) => (n / 1024).toFixed(1).padStart(7);

for (const page of ["/shell.html", "/index.html"]) {
  const html = readFileSync(join(dist, page), "utf8");
  const refs = [...html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  let raw = 0;
  let packed = 0;
  console.log(page);
  for (const ref of refs) {
    const body = readFileSync(join(dist, ref));
    const br = brotliCompressSync(body, { params: { [zc.BROTLI_PARAM_QUALITY]: zc.BROTLI_MAX_QUALITY } }).length;
    raw += body.length;
    packed += br;
    console.log(`  ${ref.padEnd(36)} ${kb(body.length)} KB  (Brotli ${kb(br)} KB)`);
  }
  const modules = report[page]?.modules?.length;
  console.log(`  total${"".padEnd(31)} ${kb(raw)} KB  (Brotli ${kb(packed)} KB)${modules ? `, ${modules} source modules` : ""}`);
}
