#!/usr/bin/env node
// Packs the front end's build output into a C++ source that defines the embedded asset table.
//
//   node tools/pack-assets.mjs <dist-dir> <output.cpp>
//
// Every file of <dist-dir> becomes one entry keyed by its path ("/index.html",
// "/assets/main-abc.js"), its body one Brotli stream of the whole file. The script hashes are
// "'sha256-<base64>'" of every ".js" file, sorted by byte order. The pages carry no inline
// script or style, so their page-hash lists are empty. Every module script and module preload
// of the two pages gets an `integrity` attribute with the same SHA-256 as its hash, so that a
// script whose bytes differ from the build's is refused even though the policy admits 'self'.
import { brotliCompressSync, constants as zc } from "node:zlib";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, writeFileSync, existsSync, mkdirSync, statSync, realpathSync, utimesSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join, relative, sep } from "node:path";

const PAGES = ["/index.html", "/shell.html"];

function listFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listFiles(full));
    else if (entry.isFile()) out.push(full);
  }
  return out;
}

function keyOf(root, file) {
  return "/" + relative(root, file).split(sep).join("/");
}

// A C++ string literal of arbitrary bytes: printable ASCII as is, everything else as a
// three-digit octal escape (which can never swallow a following character), cut into
// lines that the compiler joins.
function byteLiteral(buf, indent = "    ") {
  const lines = [];
  let line = "";
  for (const b of buf) {
    let piece;
    if (b === 0x22) piece = '\\"';
    else if (b === 0x5c) piece = "\\\\";
    else if (b === 0x3f) piece = "\\?"; // no trigraph can form
    else if (b >= 0x20 && b < 0x7f) piece = String.fromCharCode(b);
    else piece = "\\" + b.toString(8).padStart(3, "0");
    line += piece;
    if (line.length >= 100) {
      lines.push(`${indent}"${line}"`);
      line = "";
    }
  }
  if (line.length > 0 || lines.length === 0) lines.push(`${indent}"${line}"`);
  return lines.join("\n");
}

function cppString(text) {
  return byteLiteral(Buffer.from(text, "utf8"), "").trim();
}

export function scriptHash(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

// "sha256-<base64>": the form an `integrity` attribute takes.
export function integrityOf(bytes) {
  return `sha256-${createHash("sha256").update(bytes).digest("base64")}`;
}

function attrOf(tag, name) {
  const m = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s"'=<>\`]+))`, "i").exec(tag);
  return m ? (m[1] ?? m[2] ?? m[3]) : undefined;
}

// Adds `integrity` to every <script type="module" src> and <link rel="modulepreload" href> of
// a page. `integrityFor(key)` gives the attribute's value for an asset key ("/assets/x.js"), or
// undefined when the page names a file the table does not hold, which is an error.
export function addIntegrity(html, pageKey, integrityFor) {
  return html.replace(/<(script|link)\b[^>]*>/gi, (tag, kind) => {
    let ref;
    if (kind.toLowerCase() === "script") {
      if ((attrOf(tag, "type") ?? "").toLowerCase() !== "module") return tag;
      ref = attrOf(tag, "src");
    } else {
      const rel = (attrOf(tag, "rel") ?? "").toLowerCase().split(/\s+/);
      if (!rel.includes("modulepreload")) return tag;
      ref = attrOf(tag, "href");
    }
    if (ref === undefined) return tag;
    if (attrOf(tag, "integrity") !== undefined) throw new Error(`${pageKey}: ${ref} already carries an integrity attribute`);
    const url = new URL(ref, `http://page.invalid${pageKey}`);
    if (url.origin !== "http://page.invalid") throw new Error(`${pageKey}: script ${ref} is not one of the pages' own files`);
    const value = integrityFor(decodeURIComponent(url.pathname));
    if (value === undefined) throw new Error(`${pageKey}: script ${ref} is not in the build output`);
    const end = tag.endsWith("/>") ? tag.length - 2 : tag.length - 1;
    return `${tag.slice(0, end).trimEnd()} integrity="${value}"${tag.slice(end)}`;
  });
}

export function compareBytes(a, b) {
  return Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8"));
}

export function generate(distDir) {
  if (!existsSync(distDir) || !statSync(distDir).isDirectory()) {
    throw new Error(`not a directory: ${distDir}`);
  }
  const files = listFiles(distDir)
    .map((file) => ({ file, key: keyOf(distDir, file) }))
    .sort((a, b) => compareBytes(a.key, b.key));
  for (const page of PAGES) {
    if (!files.some((f) => f.key === page)) throw new Error(`missing page ${page} in ${distDir}`);
  }

  const raws = new Map(files.map(({ file, key }) => [key, readFileSync(file)]));
  const integrityFor = (key) => (raws.has(key) && key.endsWith(".js") ? integrityOf(raws.get(key)) : undefined);
  for (const page of PAGES) {
    raws.set(page, Buffer.from(addIntegrity(raws.get(page).toString("utf8"), page, integrityFor), "utf8"));
  }

  const bodies = [];
  const entries = [];
  const hashes = [];
  files.forEach(({ key }, i) => {
    const raw = raws.get(key);
    const packed = brotliCompressSync(raw, {
      params: {
        [zc.BROTLI_PARAM_QUALITY]: zc.BROTLI_MAX_QUALITY,
        [zc.BROTLI_PARAM_SIZE_HINT]: raw.length,
      },
    });
    bodies.push(
      `// ${key}: ${raw.length} bytes, ${packed.length} compressed\n` +
        `constexpr char k_body_${i}[] =\n${byteLiteral(packed)};`,
    );
    entries.push(`    {${cppString(key)}, std::string_view(k_body_${i}, sizeof(k_body_${i}) - 1)},`);
    if (key.endsWith(".js")) hashes.push(scriptHash(raw));
  });
  hashes.sort(compareBytes);

  return `// Generated by tools/pack-assets.mjs from the front end's build output. Do not edit.
#include "framework/assets.hpp"

#include <array>
#include <string_view>

namespace {

${bodies.join("\n\n")}

constexpr vfw::PackedAsset k_entries[] = {
${entries.join("\n")}
};

constexpr std::string_view k_script_hashes[] = {
${hashes.map((h) => `    ${cppString(h)},`).join("\n")}
};

const vfw::PageHashes k_page_hashes[] = {
${PAGES.map((p) => `    {${cppString(p)}, {}},`).join("\n")}
};

}  // namespace

const vfw::AssetTable& velmora_embedded_assets() {
  static const vfw::AssetTable table{k_entries, k_script_hashes, k_page_hashes};
  return table;
}
`;
}

function main(argv) {
  if (argv.length !== 2) {
    process.stderr.write("usage: pack-assets.mjs <dist-dir> <output.cpp>\n");
    return 2;
  }
  const [distDir, outFile] = argv;
  let text;
  try {
    text = generate(distDir);
  } catch (err) {
    process.stderr.write(`[pack-assets] ${err.message}\n`);
    return 1;
  }
  mkdirSync(dirname(outFile), { recursive: true });
  if (!existsSync(outFile) || readFileSync(outFile, "utf8") !== text) writeFileSync(outFile, text);
  else utimesSync(outFile, new Date(), new Date()); // up to date for the build tool

  return 0;
}

const invokedDirectly =
  process.argv[1] !== undefined && realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url));
if (invokedDirectly) process.exitCode = main(process.argv.slice(2));
