// The header emblem: a heraldic silver dragon with raised wings, 900 × 780,
// on a transparent ground. The body is drawn as a right half and mirrored;
// the tail is drawn whole so the emblem is not stiffly symmetric.
import { endTangent, f, mirror, sampleCubics, taperedOutline } from './shapes.mjs';

const W = 900, H = 780, CX = 450;

// Right half of the head, seen from the front with the snout pointing down.
const head = `M440 108 L450 108 C466 108 480 104 492 98 C520 66 562 28 642 6
  C588 40 550 84 522 128 L572 136 L532 156 C550 170 568 184 594 196
  C568 204 550 210 536 214 C526 240 508 270 490 298 C494 312 488 324 478 331
  C468 339 458 343 450 344 L440 344 Z`;

// Right half of neck, body, wing and hind leg.
const body = `M440 236 L450 236 C470 236 482 248 488 266 C494 288 500 316 512 338
  C520 348 528 351 536 349 C570 318 605 280 632 246 C670 200 710 160 742 118
  L744 70 L766 106 C800 88 846 58 890 26 Q836 118 888 192 Q798 236 860 334
  Q740 338 788 446 Q680 380 566 446 C560 462 554 476 550 490
  C572 510 596 532 612 556 C622 575 632 590 646 604 L680 614 L648 622 L666 650
  L634 634 L632 664 L616 634 L598 642 C578 620 552 604 526 592
  C505 600 480 616 462 636 L440 636 Z`;

// The wing membrane alone, to darken it against the bones.
const membrane = `M536 349 C570 318 605 280 632 246 C670 200 710 160 742 118
  C800 88 846 58 890 26 Q836 118 888 192 Q798 236 860 334 Q740 338 788 446
  Q680 380 566 446 C550 410 540 380 536 349 Z`;

const engraving = `
  <path stroke-width="7" d="M742 118 Q814 150 888 192 M742 118 Q784 236 860 334 M742 118 Q740 300 788 446 M742 118 Q650 320 566 446"/>
  <path stroke-width="5" d="M536 349 Q596 300 632 246"/>
  <path stroke-width="6" d="M450 386 Q474 384 494 372 M450 420 Q478 418 502 404 M450 454 Q478 452 502 440 M450 488 Q474 486 494 476 M450 522 Q470 520 486 512"/>
  <path stroke-width="6" d="M536 214 C526 240 508 270 490 298"/>
  <path stroke-width="6" d="M452 152 L500 138"/>
  <path stroke-width="4" d="M492 98 C506 112 514 120 522 128"/>
  <path stroke-width="5" d="M450 210 L450 300"/>
  <path stroke-width="5" d="M552 494 C576 526 596 560 624 598"/>`;

const highlights = `
  <path stroke-width="4" d="M544 344 C576 312 608 276 634 242 C672 196 710 156 738 122"/>
  <path stroke-width="3" d="M772 100 C806 84 846 56 882 32"/>
  <path stroke-width="3" d="M458 116 C474 116 486 112 496 106 C520 80 556 48 610 24"/>`;

const eye = 'M466 182 C482 170 500 164 518 158 C508 174 490 183 466 182 Z';

function tail() {
  const pts = sampleCubics([
    [[452, 600], [458, 668], [376, 676], [380, 724]],
    [[380, 724], [384, 768], [470, 772], [530, 726]],
  ]);
  const outline = taperedOutline(pts, 26, 7, (t) => Math.pow(t, 0.8));
  const [ex, ey] = pts[pts.length - 1];
  const [tx, ty] = endTangent(pts);
  const nx = -ty, ny = tx;
  const at = (a, b) => `${f(ex + tx * a + nx * b)} ${f(ey + ty * a + ny * b)}`;
  // A barbed spade at the tip, pointing along the tail.
  const spade = `M${at(-6, 6)} L${at(4, 30)} Q${at(26, 24)} ${at(58, 0)} Q${at(26, -24)} ${at(4, -30)} L${at(-6, -6)} Z`;
  return `<path d="${outline}"/><path d="${spade}"/>`;
}

export function dragonSvg() {
  const both = (inner) => `${inner}<g transform="${mirror(CX)}">${inner}</g>`;
  const silhouette = both(`<path d="${head}"/><path d="${body}"/>`) + tail();
  // Clip paths take shapes only, not groups, so the mirrored half carries its own transform.
  const clipShapes =
    [head, body].map((d) => `<path d="${d}"/><path d="${d}" transform="${mirror(CX)}"/>`).join('') + tail();
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
  <defs>
    <linearGradient id="metal" x1="0" y1="0" x2="0" y2="${H}" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#ffffff"/>
      <stop offset="0.16" stop-color="#e2e5ea"/>
      <stop offset="0.36" stop-color="#9ba1aa"/>
      <stop offset="0.47" stop-color="#5f646d"/>
      <stop offset="0.56" stop-color="#cfd3d9"/>
      <stop offset="0.72" stop-color="#f3f5f7"/>
      <stop offset="0.88" stop-color="#9aa0a8"/>
      <stop offset="1" stop-color="#c4c8ce"/>
    </linearGradient>
    <linearGradient id="membrane" x1="450" y1="60" x2="880" y2="460" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#14161a" stop-opacity="0.05"/>
      <stop offset="0.55" stop-color="#14161a" stop-opacity="0.40"/>
      <stop offset="1" stop-color="#14161a" stop-opacity="0.58"/>
    </linearGradient>
    <clipPath id="shape">${clipShapes}</clipPath>
    <filter id="emboss" x="0" y="0" width="${W}" height="${H}" filterUnits="userSpaceOnUse" color-interpolation-filters="sRGB">
      <feGaussianBlur in="SourceAlpha" stdDeviation="6" result="blur"/>
      <feSpecularLighting in="blur" surfaceScale="7" specularConstant="1.2" specularExponent="26" lighting-color="#ffffff" result="shine">
        <feDistantLight azimuth="235" elevation="40"/>
      </feSpecularLighting>
      <feComposite in="shine" in2="SourceAlpha" operator="in" result="shineIn"/>
      <feDiffuseLighting in="blur" surfaceScale="6" diffuseConstant="1.05" lighting-color="#ffffff" result="diff">
        <feDistantLight azimuth="235" elevation="50"/>
      </feDiffuseLighting>
      <feComposite in="SourceGraphic" in2="diff" operator="arithmetic" k1="1" k2="0.12" result="shaded"/>
      <feComposite in="shaded" in2="shineIn" operator="arithmetic" k2="1" k3="0.8" result="lit"/>
      <feTurbulence type="fractalNoise" baseFrequency="0.02 0.9" numOctaves="2" seed="11" result="grain"/>
      <feColorMatrix in="grain" type="matrix" values="0 0 0 0 0.55  0 0 0 0 0.55  0 0 0 0 0.58  0 0 0 0.22 0" result="grainA"/>
      <feBlend in="lit" in2="grainA" mode="multiply" result="brushed"/>
      <feComposite in="brushed" in2="SourceAlpha" operator="in"/>
    </filter>
    <filter id="shadow" x="0" y="0" width="${W}" height="${H}" filterUnits="userSpaceOnUse">
      <feMorphology in="SourceAlpha" operator="dilate" radius="5" result="rim"/>
      <feGaussianBlur in="rim" stdDeviation="8"/>
      <feOffset dy="7" result="soft"/>
      <feFlood flood-color="#000" flood-opacity="0.9"/>
      <feComposite in2="soft" operator="in" result="shade"/>
      <feFlood flood-color="#0b0c0f"/>
      <feComposite in2="rim" operator="in" result="edge"/>
      <feMerge><feMergeNode in="shade"/><feMergeNode in="edge"/></feMerge>
    </filter>
  </defs>
  <g transform="translate(${CX} 392) scale(0.92) translate(-${CX} -392)">
    <g filter="url(#shadow)">${silhouette}</g>
    <g filter="url(#emboss)">
      <g fill="url(#metal)">${silhouette}</g>
      <g clip-path="url(#shape)">
        <g fill="url(#membrane)">${both(`<path d="${membrane}"/>`)}</g>
        <g fill="none" stroke="#262930" stroke-linecap="round" stroke-linejoin="round">${both(engraving)}</g>
        <g fill="none" stroke="#fff" stroke-opacity="0.6" stroke-linecap="round">${both(highlights)}</g>
        <g fill="#15171b">${both(`<path d="${eye}"/>`)}</g>
      </g>
    </g>
  </g>
</svg>`;
}
