// A small static server for the built pages, answering like the desktop host's asset origin:
// the same fallbacks, MIME types and Content-Security-Policy header on HTML, and the pages with
// the integrity attributes the packer gives their scripts.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { extname, join, normalize, sep } from "node:path";
import { addIntegrity, integrityOf } from "../../tools/pack-assets.mjs";

const MIME = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ico": "image/vnd.microsoft.icon",
};

const BASE_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

function listFiles(dir, root = dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = join(dir, e.name);
    return e.isDirectory() ? listFiles(full, root) : [full.slice(root.length).split(sep).join("/")];
  });
}

export function scriptHashes(dist) {
  return listFiles(dist)
    .filter((k) => k.endsWith(".js"))
    .map((k) => `'sha256-${createHash("sha256").update(readFileSync(join(dist, k))).digest("base64")}'`)
    .sort();
}

// `overrides` (key -> bytes) serves other bodies in place of some files while the policy and
// the integrity attributes still name the build's own bytes, as a changed table would.
// `integrity: false` serves the pages as the front-end build wrote them.
export function startServer(dist, { csp = true, overrides = {}, integrity = true } = {}) {
  const files = new Set(listFiles(dist));
  const policy = `${BASE_POLICY}; script-src 'self' ${scriptHashes(dist).join(" ")}`;
  const integrityFor = (key) =>
    files.has(key) && key.endsWith(".js") ? integrityOf(readFileSync(join(dist, key))) : undefined;
  const bodyOf = (key) => {
    if (key in overrides) return Buffer.from(overrides[key]);
    const raw = readFileSync(join(dist, key));
    return integrity && (key === "/index.html" || key === "/shell.html")
      ? Buffer.from(addIntegrity(raw.toString("utf8"), key, integrityFor), "utf8")
      : raw;
  };
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (path === "/" || path === "") path = "/index.html";
    if (normalize(path) !== path || path.includes("..")) {
      res.writeHead(400).end();
      return;
    }
    const key = [path, `${path}.html`, `${path}/index.html`, "/index.html"].find((k) => files.has(k));
    const body = bodyOf(key);
    const headers = { "Content-Type": MIME[extname(key)] ?? "application/octet-stream", "Cache-Control": "no-store" };
    if (csp && key.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

/** What the build recorded for each page beside its output (tools/build-pages.mjs): per page
 *  key, the `scripts` and `styles` it loads and the source `modules` in its script. */
export function pagesReport(dist) {
  const file = `${dist.replace(/\/+$/, "")}.modules.json`;
  return JSON.parse(readFileSync(file, "utf8")).pages;
}

export function isDir(p) {
  try {
    return statSync(p).isDirectory();
  } catch {
    return false;
  }
}
