// @vitest-environment node
import { describe, expect, it } from "vitest";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createHash } from "node:crypto";
import { brotliDecompressSync } from "node:zlib";
import { addIntegrity, generate } from "../../tools/pack-assets.mjs";

// Reads the C++ string literal pieces of one `k_body_N` definition back into bytes.
function decodeBody(source, index) {
  const start = source.indexOf(`constexpr char k_body_${index}[] =\n`);
  const end = source.indexOf(";\n", start);
  const block = source.slice(start, end);
  const bytes = [];
  for (const m of block.matchAll(/^\s*"((?:[^"\\]|\\.)*)"$/gm)) {
    const lit = m[1];
    for (let i = 0; i < lit.length; i++) {
      const c = lit[i];
      if (c !== "\\") { bytes.push(c.charCodeAt(0)); continue; }
      const n = lit[i + 1];
      if (/[0-7]/.test(n)) { bytes.push(parseInt(lit.slice(i + 1, i + 4), 8)); i += 3; }
      else { bytes.push(n.charCodeAt(0)); i += 1; }
    }
  }
  return Buffer.from(bytes);
}

function fixture(files) {
  const dir = mkdtempSync(join(tmpdir(), "pack-"));
  for (const [key, body] of Object.entries(files)) {
    const file = join(dir, key);
    mkdirSync(join(file, ".."), { recursive: true });
    writeFileSync(file, body);
  }
  return dir;
}

const allBytes = Buffer.from(Array.from({ length: 1024 }, (_, i) => (i * 7) % 256));
const files = {
  "index.html": "<!doctype html><title>Velmora · 这台电脑</title>",
  "shell.html": "<!doctype html><title>Velmora</title>",
  "assets/main-a.js": 'console.log("\\\\??=0123\\n");',
  "assets/styles-b.js": "export const x = '\"';",
  "assets/shell-c.js": "export{}",
  "assets/index-d.js": "",
  "assets/styles-e.css": "body{color:red}",
  "brand/bin.png": allBytes,
};

describe("pack-assets", () => {
  const dir = fixture(files);
  const source = generate(dir);
  const keys = [...source.matchAll(/^ {4}\{"([^"]+)", std::string_view\(k_body_(\d+),/gm)];

  it("keys every file by its slash path, in byte order", () => {
    expect(keys.map((k) => k[1])).toEqual(Object.keys(files).map((k) => "/" + k).sort());
  });

  it("stores each body as one Brotli stream that gives back the exact bytes", () => {
    for (const [, key, index] of keys) {
      const original = Buffer.from(files[key.slice(1)]);
      expect(brotliDecompressSync(decodeBody(source, Number(index))).equals(original), key).toBe(true);
    }
  });

  it("lists the hash of every script, sorted, and empty page lists", () => {
    const hashes = [...source.matchAll(/"('sha256-[A-Za-z0-9+/]{43}=')"/g)].map((m) => m[1]);
    const expected = Object.entries(files)
      .filter(([k]) => k.endsWith(".js"))
      .map(([, body]) => `'sha256-${createHash("sha256").update(body).digest("base64")}'`)
      .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    expect(hashes).toEqual(expected);
    expect(hashes.every((h) => h.length === 53)).toBe(true);
    expect(source).toContain('{"/index.html", {}}');
    expect(source).toContain('{"/shell.html", {}}');
  });

  it("refuses an output directory without both pages", () => {
    const partial = fixture({ "index.html": "x" });
    expect(() => generate(partial)).toThrow(/shell\.html/);
    rmSync(partial, { recursive: true });
    expect(() => generate(join(dir, "nope"))).toThrow(/not a directory/);
  });
});

describe("pack-assets: integrity of the pages' scripts", () => {
  const sri = (body) => `sha256-${createHash("sha256").update(body).digest("base64")}`;
  const page =
    '<!doctype html><head>' +
    '<script type="module" crossorigin src="/assets/shell-c.js"></script>' +
    '<link rel="modulepreload" crossorigin href="/assets/styles-b.js">' +
    '<link rel="stylesheet" crossorigin href="/assets/styles-e.css">' +
    '<link rel="icon" href="/favicon.ico" />' +
    "</head><body></body>";
  const withScripts = { ...files, "shell.html": page, "index.html": page.replace("shell-c.js", "main-a.js") };

  it("stores each page with the SHA-256 of its module script and preload; other tags stay as they were", () => {
    const dir = fixture(withScripts);
    const source = generate(dir);
    const keyed = new Map(
      [...source.matchAll(/^ {4}\{"([^"]+)", std::string_view\(k_body_(\d+),/gm)].map((m) => [m[1], Number(m[2])]),
    );
    const stored = (key) => brotliDecompressSync(decodeBody(source, keyed.get(key))).toString("utf8");
    const shell = stored("/shell.html");
    expect(shell).toBe(
      '<!doctype html><head>' +
        `<script type="module" crossorigin src="/assets/shell-c.js" integrity="${sri(files["assets/shell-c.js"])}"></script>` +
        `<link rel="modulepreload" crossorigin href="/assets/styles-b.js" integrity="${sri(files["assets/styles-b.js"])}">` +
        '<link rel="stylesheet" crossorigin href="/assets/styles-e.css">' +
        '<link rel="icon" href="/favicon.ico" />' +
        "</head><body></body>",
    );
    expect(stored("/index.html")).toContain(`src="/assets/main-a.js" integrity="${sri(files["assets/main-a.js"])}"`);
    // the script bodies themselves are stored unchanged
    expect(stored("/assets/shell-c.js")).toBe(files["assets/shell-c.js"]);
    rmSync(dir, { recursive: true });
  });

  it.each([
    ["a relative address", '<script type="module" src="./assets/shell-c.js"></script>', 'src="./assets/shell-c.js" integrity="'],
    ["single quotes", "<script type='module' src='/assets/shell-c.js'></script>", "src='/assets/shell-c.js' integrity=\""],
    ["a self-closing preload", '<link rel="modulepreload" href="/assets/shell-c.js"/>', 'href="/assets/shell-c.js" integrity="'],
    ["a classic script", '<script src="/assets/shell-c.js"></script>', null],
    ["a module script with no address", '<script type="module">0</script>', null],
  ])("%s", (_name, html, expected) => {
    const out = addIntegrity(html, "/shell.html", (key) => (key === "/assets/shell-c.js" ? "sha256-X" : undefined));
    if (expected === null) expect(out).toBe(html);
    else expect(out).toContain(`${expected}sha256-X"`);
  });

  it.each([
    ["a script that is not in the build", '<script type="module" src="/assets/gone.js"></script>', /not in the build output/],
    ["a script on another origin", '<script type="module" src="https://cdn.example/x.js"></script>', /not one of the pages' own files/],
    ["a script that already carries integrity", '<script type="module" src="/assets/shell-c.js" integrity="sha256-Y"></script>', /already carries/],
  ])("refuses %s", (_name, html, error) => {
    expect(() => addIntegrity(html, "/shell.html", (key) => (key === "/assets/shell-c.js" ? "sha256-X" : undefined))).toThrow(
      error,
    );
  });
});
