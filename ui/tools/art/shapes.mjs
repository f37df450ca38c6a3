// Small geometry helpers shared by the brand-art drawings.

/** A deterministic pseudo-random generator (mulberry32), so the art is reproducible. */
export function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const f = (v) => +v.toFixed(1);

function cubicAt([p0, p1, p2, p3], t) {
  const u = 1 - t;
  const a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
  return [a * p0[0] + b * p1[0] + c * p2[0] + d * p3[0], a * p0[1] + b * p1[1] + c * p2[1] + d * p3[1]];
}

/** Samples a chain of cubic Bézier segments ([[p0,p1,p2,p3], ...]) into points. */
export function sampleCubics(segments, perSegment = 40) {
  const pts = [];
  segments.forEach((seg, i) => {
    for (let k = i === 0 ? 0 : 1; k <= perSegment; k++) pts.push(cubicAt(seg, k / perSegment));
  });
  return pts;
}

/**
 * The outline of a tube along `pts` whose radius goes from r0 to r1: a
 * tapering tail, horn or limb as one closed path.
 */
export function taperedOutline(pts, r0, r1, ease = (t) => t) {
  const left = [], right = [];
  const n = pts.length;
  for (let i = 0; i < n; i++) {
    const a = pts[Math.max(0, i - 1)], b = pts[Math.min(n - 1, i + 1)];
    let dx = b[0] - a[0], dy = b[1] - a[1];
    const len = Math.hypot(dx, dy) || 1;
    dx /= len; dy /= len;
    const r = r0 + (r1 - r0) * ease(i / (n - 1));
    left.push([pts[i][0] - dy * r, pts[i][1] + dx * r]);
    right.push([pts[i][0] + dy * r, pts[i][1] - dx * r]);
  }
  const ring = [...left, ...right.reverse()];
  return 'M' + ring.map(([x, y]) => `${f(x)} ${f(y)}`).join('L') + 'Z';
}

/** Direction of travel at the end of a point list, as a unit vector. */
export function endTangent(pts) {
  const a = pts[pts.length - 2], b = pts[pts.length - 1];
  const len = Math.hypot(b[0] - a[0], b[1] - a[1]) || 1;
  return [(b[0] - a[0]) / len, (b[1] - a[1]) / len];
}

/** Mirror of a group about the vertical line x = cx. */
export const mirror = (cx) => `translate(${2 * cx} 0) scale(-1 1)`;
