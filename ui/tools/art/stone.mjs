// Height field of the carved stone behind the settings fields, 1120 × 1120.
// The page tiles it, so everything here wraps: the noise is periodic over the
// tile and every chisel mark or crack near an edge is drawn again one tile
// over. The build turns the height field into lit stone with ImageMagick.
import { f, rng } from './shapes.mjs';

export const STONE = 1120;

function wrapped(draw) {
  const out = [];
  for (const dx of [-STONE, 0, STONE]) for (const dy of [-STONE, 0, STONE]) out.push(`<g transform="translate(${dx} ${dy})">${draw}</g>`);
  return out.join('');
}

function chiselMarks(r) {
  const marks = [];
  // Gouges of a point chisel: short, slightly curved, in loose parallel runs.
  for (let cluster = 0; cluster < 14; cluster++) {
    const cx = r() * STONE, cy = r() * STONE, angle = r() * Math.PI;
    const dx = Math.cos(angle), dy = Math.sin(angle);
    const count = 3 + Math.floor(r() * 4);
    for (let i = 0; i < count; i++) {
      const off = (i - count / 2) * (14 + r() * 8);
      const len = 60 + r() * 90, bend = (r() - 0.5) * 24;
      const x = cx - dy * off + (r() - 0.5) * 16, y = cy + dx * off + (r() - 0.5) * 16;
      const x0 = x - dx * len / 2, y0 = y - dy * len / 2, x1 = x + dx * len / 2, y1 = y + dy * len / 2;
      marks.push(`<path d="M${f(x0)} ${f(y0)}Q${f(x - dy * bend)} ${f(y + dx * bend)} ${f(x1)} ${f(y1)}" stroke-width="${f(5 + r() * 5)}" stroke-opacity="${f(0.18 + r() * 0.2)}"/>`);
    }
  }
  return marks.join('');
}

function cracks(r) {
  const out = [];
  for (let c = 0; c < 5; c++) {
    let x = r() * STONE, y = r() * STONE, a = r() * Math.PI * 2;
    const pts = [[x, y]];
    for (let i = 0; i < 22; i++) {
      a += (r() - 0.5) * 0.9;
      x += Math.cos(a) * (12 + r() * 16);
      y += Math.sin(a) * (12 + r() * 16);
      pts.push([x, y]);
    }
    out.push(`<path d="M${pts.map(([px, py]) => `${f(px)} ${f(py)}`).join('L')}" stroke-width="${f(1.5 + r() * 1.5)}"/>`);
  }
  return out.join('');
}

/** Gradient noise that repeats every `cells` lattice cells across the tile. */
function periodicNoise(cells, r) {
  const grads = new Float32Array(cells * cells * 2);
  for (let i = 0; i < cells * cells; i++) {
    const a = r() * Math.PI * 2;
    grads[2 * i] = Math.cos(a);
    grads[2 * i + 1] = Math.sin(a);
  }
  const fade = (t) => t * t * t * (t * (t * 6 - 15) + 10);
  return (x, y) => {
    const fx = (x / STONE) * cells, fy = (y / STONE) * cells;
    const x0 = Math.floor(fx), y0 = Math.floor(fy);
    const tx = fx - x0, ty = fy - y0;
    const dot = (ix, iy, dx, dy) => {
      const k = 2 * (((iy % cells) + cells) % cells * cells + (((ix % cells) + cells) % cells));
      return grads[k] * dx + grads[k + 1] * dy;
    };
    const n00 = dot(x0, y0, tx, ty), n10 = dot(x0 + 1, y0, tx - 1, ty);
    const n01 = dot(x0, y0 + 1, tx, ty - 1), n11 = dot(x0 + 1, y0 + 1, tx - 1, ty - 1);
    const u = fade(tx), v = fade(ty);
    return (n00 * (1 - u) + n10 * u) * (1 - v) + (n01 * (1 - u) + n11 * u) * v;
  };
}

/**
 * The stone's height field as a 16-bit PGM: broad swells, rough grain and
 * small pits, every layer periodic over the tile so it repeats without seams.
 */
export function stoneHeightPgm() {
  const r = rng(2211);
  const broad = [4, 8, 16].map((n) => periodicNoise(n, r));
  const rough = [20, 40, 80, 160].map((n) => periodicNoise(n, r));
  const pits = [112, 224].map((n) => periodicNoise(n, r));
  const S = STONE;
  const values = new Float32Array(S * S);
  let lo = Infinity, hi = -Infinity;
  for (let y = 0; y < S; y++) {
    for (let x = 0; x < S; x++) {
      let h = 0;
      broad.forEach((n, i) => (h += n(x, y) / 2 ** i));
      let g = 0;
      rough.forEach((n, i) => (g += n(x, y) / 2 ** i));
      let p = 0;
      pits.forEach((n, i) => (p += Math.abs(n(x, y)) / 2 ** i));
      const v = h * 0.9 + g * 0.6 - p * 0.45;
      values[y * S + x] = v;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  const header = Buffer.from(`P5\n${S} ${S}\n65535\n`, 'ascii');
  const body = Buffer.alloc(S * S * 2);
  for (let i = 0; i < S * S; i++) body.writeUInt16BE(Math.round(((values[i] - lo) / (hi - lo)) * 65535), 2 * i);
  return Buffer.concat([header, body]);
}

/** Chisel gouges and hairline cracks, black on transparent, drawn wrapped around the tile. */
export function stoneMarksSvg() {
  const r = rng(1120);
  const S = STONE;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${S}" height="${S}" viewBox="0 0 ${S} ${S}">
  <defs><filter id="soft"><feGaussianBlur stdDeviation="2.6"/></filter></defs>
  <g stroke="#000" stroke-linecap="round" fill="none" filter="url(#soft)">${wrapped(chiselMarks(r))}</g>
  <g stroke="#000" stroke-opacity="0.8" stroke-linejoin="round" fill="none">${wrapped(cracks(r))}</g>
</svg>`;
}
