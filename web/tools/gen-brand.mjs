// Draws the product mark, the page icon and the platform marks into public/.
// Run with `npm run brand`; the outputs are committed, so a build does not need this step.
import { deflateSync } from "node:zlib";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "public");

// ---- PNG encoding -------------------------------------------------------------------------
const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function encodePng(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc((size * 4 + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// ---- drawing: signed distances, 4x4 supersampling ------------------------------------------
function roundedBoxDist(px, py, cx, cy, hw, hh, r) {
  const qx = Math.abs(px - cx) - hw + r;
  const qy = Math.abs(py - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}
function segmentDist(px, py, ax, ay, bx, by) {
  const pax = px - ax, pay = py - ay, bax = bx - ax, bay = by - ay;
  const h = Math.max(0, Math.min(1, (pax * bax + pay * bay) / (bax * bax + bay * bay)));
  return Math.hypot(pax - bax * h, pay - bay * h);
}
const mix = (a, b, t) => a + (b - a) * t;

// The mark: a teal rounded square (lighter at the top left) with a white "V".
function drawMark(size) {
  const out = Buffer.alloc(size * size * 4);
  const s = size / 192;
  const ss = 4;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let a = 0, r = 0, g = 0, b = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const px = (x + (sx + 0.5) / ss) / s;
          const py = (y + (sy + 0.5) / ss) / s;
          if (roundedBoxDist(px, py, 96, 96, 90, 90, 42) > 0) continue;
          const t = Math.min(1, Math.max(0, (px + py) / 384));
          let cr = mix(38, 10, t), cg = mix(178, 120, t), cb = mix(160, 116, t);
          const dv = Math.min(
            segmentDist(px, py, 56, 60, 96, 136),
            segmentDist(px, py, 96, 136, 136, 60),
          );
          if (dv < 13) { cr = 255; cg = 255; cb = 255; }
          r += cr; g += cg; b += cb; a += 1;
        }
      }
      const o = (y * size + x) * 4;
      if (a > 0) {
        out[o] = Math.round(r / a);
        out[o + 1] = Math.round(g / a);
        out[o + 2] = Math.round(b / a);
        out[o + 3] = Math.round((255 * a) / (ss * ss));
      }
    }
  }
  return out;
}

function encodeIco(sizes) {
  const images = sizes.map((n) => encodePng(n, drawMark(n)));
  const header = Buffer.alloc(6 + 16 * sizes.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(sizes.length, 4);
  let offset = header.length;
  sizes.forEach((n, i) => {
    const e = 6 + 16 * i;
    header[e] = n >= 256 ? 0 : n;
    header[e + 1] = n >= 256 ? 0 : n;
    header.writeUInt16LE(1, e + 4); // planes
    header.writeUInt16LE(32, e + 6); // bits per pixel
    header.writeUInt32LE(images[i].length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([header, ...images]);
}

// ---- platform marks: own simple drawings, a coloured rounded square with a letter or glyph --
const letter = (text, size = 30) =>
  `<text x="32" y="${32 + size * 0.36}" text-anchor="middle" font-family="Arial, Helvetica, sans-serif" font-weight="700" font-size="${size}" fill="#fff">${text}</text>`;
const platforms = {
  xiaohongshu: { bg: "#f0364f", body: letter("R") },
  "douyin-tiktok": {
    bg: "#161823",
    body:
      `<path d="M36 14v24.5a8.5 8.5 0 1 1-8.5-8.5" fill="none" stroke="#2ee6e0" stroke-width="6" stroke-linecap="round" transform="translate(-1.5 -1.5)"/>` +
      `<path d="M36 14v24.5a8.5 8.5 0 1 1-8.5-8.5" fill="none" stroke="#f2405f" stroke-width="6" stroke-linecap="round" transform="translate(1.5 1.5)"/>` +
      `<path d="M36 14v24.5a8.5 8.5 0 1 1-8.5-8.5M36 14c1 6 5 9 11 9.5" fill="none" stroke="#fff" stroke-width="6" stroke-linecap="round"/>`,
  },
  shipinhao: {
    bg: "#f59b1c",
    body: `<path d="M14 24c6-6 12 4 18 12s12 18 18 12M14 40c6 6 12-4 18-12s12-18 18-12" fill="none" stroke="#fff" stroke-width="5" stroke-linecap="round"/>`,
  },
  gongzhonghao: {
    bg: "#1fae5b",
    body: `<ellipse cx="28" cy="29" rx="15" ry="12" fill="#fff"/><ellipse cx="39" cy="38" rx="12" ry="9.5" fill="#fff" stroke="#1fae5b" stroke-width="2.5"/>`,
  },
  weibo: { bg: "#e8542e", body: letter("W") },
  baijiahao: { bg: "#2f66f0", body: letter("B") },
  kuaishou: {
    bg: "#ff6a13",
    body: `<circle cx="24" cy="24" r="8" fill="#fff"/><circle cx="41" cy="24" r="6" fill="#fff"/><rect x="16" y="33" width="24" height="17" rx="4" fill="#fff"/><path d="M41 38l9-5v16l-9-5z" fill="#fff"/>`,
  },
  bilibili: {
    bg: "#fb7aa0",
    body: `<path d="M23 14l5 6M41 14l-5 6" stroke="#fff" stroke-width="4" stroke-linecap="round"/><rect x="12" y="20" width="40" height="30" rx="8" fill="none" stroke="#fff" stroke-width="5"/><path d="M24 32v5M40 32v5" stroke="#fff" stroke-width="5" stroke-linecap="round"/>`,
  },
  youtube: {
    bg: "#e62117",
    body: `<path d="M26 21v22l19-11z" fill="#fff"/>`,
  },
  instagram: {
    bg: "#c13584",
    body: `<rect x="15" y="15" width="34" height="34" rx="10" fill="none" stroke="#fff" stroke-width="4.5"/><circle cx="32" cy="32" r="8" fill="none" stroke="#fff" stroke-width="4.5"/><circle cx="42.5" cy="21.5" r="2.8" fill="#fff"/>`,
  },
  facebook: { bg: "#1f6fe5", body: letter("f", 40) },
  x: { bg: "#111111", body: `<path d="M19 17l26 30M45 17L19 47" stroke="#fff" stroke-width="5.5" stroke-linecap="round"/>` },
  threads: { bg: "#202020", body: letter("@", 34) },
  linkedin: { bg: "#0b66c2", body: letter("in", 28) },
};
function platformSvg({ bg, body }) {
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">` +
    `<rect width="64" height="64" rx="14" fill="${bg}"/>${body}</svg>\n`
  );
}

function write(rel, data) {
  const file = join(root, rel);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, data);
}

write("brand/logo-mark-192.png", encodePng(192, drawMark(192)));
write("favicon.ico", encodeIco([16, 32, 48]));
for (const [name, spec] of Object.entries(platforms)) {
  write(`brand/platforms/${name}.svg`, platformSvg(spec));
}
console.log(`brand assets written to ${root}`);
