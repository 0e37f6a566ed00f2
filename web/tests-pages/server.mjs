// A small static server for the built pages, answering like the desktop host's asset origin:
// the same fallbacks, MIME types and Content-Security-Policy header on HTML.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { extname, join, normalize, sep } from "node:path";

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

export function startServer(dist, { csp = true } = {}) {
  const files = new Set(listFiles(dist));
  const policy = `${BASE_POLICY}; script-src 'self' ${scriptHashes(dist).join(" ")}`;
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (path === "/" || path === "") path = "/index.html";
    if (normalize(path) !== path || path.includes("..")) {
      res.writeHead(400).end();
      return;
    }
    const key = [path, `${path}.html`, `${path}/index.html`, "/index.html"].find((k) => files.has(k));
    const body = readFileSync(join(dist, key));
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

export function isDir(p) {
  try {
    return statSync(p).isDirectory();
  } catch {
    return false;
  }
}
