// Draws the application icon: an amber rounded square holding a replay ring around a play mark.
// Writes ui/public/pelko-clips.png (1024×1024 RGBA), the page's own small copy beside it (its
// pictures are decoded whole: 4 MB at 1024×1024 for a 20 px mark) and the smaller icons in icons/.
// Run: node ui/scripts/make-icon.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));

const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

export function encodePng(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0; // no filter
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];
const RIDGE = [
  [0, hex('#ffdf2f')],
  [0.45, hex('#ffc01d')],
  [1, hex('#eb8116')],
];
const INK = hex('#16130d');

function ridge(t) {
  for (let i = 1; i < RIDGE.length; i++) {
    const [t1, c1] = RIDGE[i];
    const [t0, c0] = RIDGE[i - 1];
    if (t <= t1) {
      const f = (t - t0) / (t1 - t0);
      return c0.map((v, k) => v + (c1[k] - v) * f);
    }
  }
  return RIDGE[RIDGE.length - 1][1];
}

// Shapes on a unit square (0..1), y down.
function inRoundedSquare(x, y) {
  const m = 0.06,
    r = 0.22;
  const qx = Math.abs(x - 0.5) - (0.5 - m - r);
  const qy = Math.abs(y - 0.5) - (0.5 - m - r);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) <= r;
}

function inRing(x, y) {
  const dx = x - 0.5,
    dy = y - 0.5;
  const d = Math.hypot(dx, dy);
  if (d < 0.255 || d > 0.325) return false;
  // A gap at the upper right, where the arrow head sits: the ring reads as "replay".
  const a = Math.atan2(dy, dx); // -pi..pi, 0 to the right, negative upwards
  return !(a > -1.45 && a < -0.55);
}

function inArrowHead(x, y) {
  // Triangle at the ring's end near angle -1.45 rad, pointing along the ring (clockwise).
  const a = -1.45,
    r = 0.29;
  const cx = 0.5 + Math.cos(a) * r,
    cy = 0.5 + Math.sin(a) * r;
  const tx = -Math.sin(a),
    ty = Math.cos(a); // tangent, clockwise
  const nx = Math.cos(a),
    ny = Math.sin(a); // outward normal
  const tip = [cx - tx * 0.11, cy - ty * 0.11];
  const b1 = [cx + nx * 0.085, cy + ny * 0.085];
  const b2 = [cx - nx * 0.085, cy - ny * 0.085];
  return inTriangle(x, y, tip, b1, b2);
}

function inTriangle(x, y, a, b, c) {
  const s = (p, q, r) => (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1]);
  const P = [x, y];
  const d1 = s(P, a, b),
    d2 = s(P, b, c),
    d3 = s(P, c, a);
  const neg = d1 < 0 || d2 < 0 || d3 < 0,
    pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

function inPlay(x, y) {
  return inTriangle(x, y, [0.44, 0.385], [0.44, 0.615], [0.625, 0.5]);
}

export function drawIcon(size) {
  const out = Buffer.alloc(size * size * 4);
  const ss = size >= 256 ? 4 : 8;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0,
        g = 0,
        b = 0,
        a = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const x = (px + (sx + 0.5) / ss) / size;
          const y = (py + (sy + 0.5) / ss) / size;
          if (!inRoundedSquare(x, y)) continue;
          const col = inRing(x, y) || inArrowHead(x, y) || inPlay(x, y) ? INK : ridge((x + y) / 2);
          r += col[0];
          g += col[1];
          b += col[2];
          a += 1;
        }
      }
      const i = (py * size + px) * 4;
      if (a > 0) {
        out[i] = Math.round(r / a);
        out[i + 1] = Math.round(g / a);
        out[i + 2] = Math.round(b / a);
      }
      out[i + 3] = Math.round((a / (ss * ss)) * 255);
    }
  }
  return encodePng(size, size, out);
}

function write(path, size) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, drawIcon(size));
  console.log(`${path} (${size}×${size})`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  write(join(here, '..', 'public', 'pelko-clips.png'), 1024);
  write(join(here, '..', 'public', 'pelko-clips-144.png'), 144); // 72 px at twice the density
  const icons = join(here, '..', '..', 'icons');
  write(join(icons, '32x32.png'), 32);
  write(join(icons, '128x128.png'), 128);
  write(join(icons, '128x128@2x.png'), 256);
  write(join(icons, 'icon.png'), 512);
}
