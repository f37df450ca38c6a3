// The window's backdrop, 1920 × 1263: a rider on a ridge under a storm, a
// dragon crossing the sky, a castle on the far crags. The page shows this
// image mirrored and vignetted, so the rider (right of centre here) ends up
// top left behind the news, facing into the window.
import { f, rng } from './shapes.mjs';

const W = 1920, H = 1263;
/** Margin painted around the picture and cropped off after rendering. */
export const HERO_MARGIN = 48;
const M = HERO_MARGIN;

// Horse, facing left, in its own units: ground at y = 560.
const horse = `M24 262 C20 250 28 238 44 230 C70 214 96 196 118 180 C126 168 134 156 140 142
  L146 120 L156 146 L166 124 L170 152 C186 168 200 180 214 194 Q228 190 232 200 Q232 208 242 212
  Q252 214 252 224 Q260 230 262 240 Q272 244 276 250 C278 256 280 260 282 266
  C320 276 360 280 400 278 C440 276 480 272 506 280 C530 288 546 304 552 326
  C580 320 612 338 632 370 C648 398 652 430 668 454 C642 442 626 422 612 402
  C614 432 624 462 634 492 C602 464 584 432 566 396
  C566 412 560 428 548 440 C540 460 530 478 524 498 C520 512 522 530 526 548
  L530 562 L502 562 L504 548 C502 530 498 512 494 500 C488 486 478 470 470 460
  C468 480 462 500 458 520 C456 534 458 546 462 556 L464 562 L436 562 L440 550
  C440 530 442 506 446 486 C440 474 430 462 420 456
  C380 462 320 462 282 450 C276 470 272 490 270 510 C268 528 270 544 272 554
  L274 562 L246 562 L250 552 C250 536 250 516 250 500 C248 486 244 472 236 462
  C226 468 210 474 190 476 C176 478 166 476 160 484 C164 500 168 516 168 532
  L178 546 L154 550 L150 536 C148 518 144 500 140 488 C138 470 150 458 168 454
  C186 450 200 444 208 430 C196 412 188 390 186 366
  C184 336 170 306 148 290 C132 278 110 274 90 276 C70 280 48 282 36 278
  C28 274 24 268 24 262 Z`;

const rider = `M336 276 C326 286 314 300 306 318 C304 350 306 390 310 424 L294 434 L296 442
  L332 442 L330 428 C326 396 324 360 326 330 C340 318 360 300 376 282
  C390 284 398 280 396 270 C392 240 388 212 386 192 C398 186 402 172 392 164
  C382 158 368 158 356 162 C344 160 330 162 324 172 C318 182 322 192 330 196
  C330 220 332 250 336 276 Z
  M340 166 C336 146 338 128 350 120 C362 114 374 118 378 130 C382 144 380 156 374 166 Z
  M368 122 C392 112 420 114 446 124 C470 134 494 132 516 122 C498 142 472 150 444 146
  C420 142 398 140 376 140 Z
  M332 172 C322 190 318 206 320 218 C312 222 302 224 292 222 L290 234
  C306 238 322 236 336 228 C342 212 346 194 348 178 Z`;

const cloak = `M384 164 C420 168 462 184 502 198 C532 208 558 204 584 194 L570 218 L596 224
  C566 240 526 250 486 252 L506 270 C464 268 424 256 392 240 Z`;

const lance = `M321 306 L317 306 L206 -84 L211 -86 Z M205 -84 L198 -118 L216 -90 Z`;
const pennant = `M214 -66 C248 -76 292 -62 336 -72 L306 -52 L340 -36 C294 -40 252 -32 222 -30 Z`;

// A dragon in flight, facing left, far away.
const dragon = `M0 40 C10 30 24 26 36 28 C50 24 62 26 70 32 L82 12 L80 36 C100 40 120 50 140 52
  C170 54 200 50 230 56 C260 62 290 70 320 84 C350 98 380 100 410 92 L424 84 L418 102
  C380 114 340 108 310 96 C280 84 250 80 224 78 L216 98 L204 80 C180 78 150 72 130 66
  C110 60 90 52 72 48 C56 50 40 52 26 50 C16 48 6 46 0 40 Z
  M146 52 C150 10 140 -40 122 -92 L98 -136 Q150 -96 192 -112 Q188 -62 242 -72
  Q220 -22 262 -10 Q222 18 204 58 Z`;
const dragonFarWing = `M182 52 C192 2 222 -50 262 -82 L304 -100 Q282 -52 304 -30 Q262 -10 274 20 Q244 30 222 56 Z`;

// The ridge the rider stands on, and two ranges of mountains behind.
const ridge = `M-60 1320 L-60 1150 C180 1120 420 1140 640 1120 C820 1104 960 1070 1060 1046
  C1180 1024 1320 1026 1460 1030 C1600 1034 1720 1050 1920 1080 L1980 1320 Z`;
const farRange = `M-60 760 L60 722 L120 736 L210 660 L260 690 L330 640 L420 700 L520 672 L600 716
  L700 690 L820 734 L940 700 L1040 740 L1160 716 L1280 748 L1420 726 L1560 760 L1700 730
  L1820 750 L1980 736 L1980 900 L-60 900 Z`;
const midRange = `M-60 860 L90 812 L160 830 L260 770 L330 800 L380 760 L420 720 L470 700 L520 716
  L560 760 L640 790 L760 820 L880 806 L980 840 L1100 826 L1240 860 L1400 850 L1560 880
  L1700 862 L1980 890 L1980 1000 L-60 1000 Z`;

// A castle on the crag of the middle range.
function castle() {
  const x0 = 410, base = 716;
  const parts = [];
  const tower = (x, w, h, roof) => {
    parts.push(`M${x} ${base} L${x} ${base - h} L${x + w} ${base - h} L${x + w} ${base} Z`);
    if (roof) parts.push(`M${x - 4} ${base - h} L${x + w / 2} ${base - h - roof} L${x + w + 4} ${base - h} Z`);
    else for (let i = 0; i < w; i += 8) parts.push(`M${x + i} ${base - h} L${x + i} ${base - h - 6} L${x + i + 4} ${base - h - 6} L${x + i + 4} ${base - h} Z`);
  };
  tower(x0, 22, 70, 40);
  tower(x0 + 22, 60, 42, 0);
  tower(x0 + 50, 18, 96, 52);
  tower(x0 + 82, 26, 58, 34);
  tower(x0 + 108, 40, 34, 0);
  tower(x0 + 146, 16, 62, 30);
  return parts.join(' ');
}

function lightning(r) {
  const bolts = [];
  const walk = (x, y, len, width) => {
    const pts = [[x, y]];
    for (let i = 0; i < len; i++) {
      x += (r() - 0.5) * 46;
      y += 18 + r() * 26;
      pts.push([x, y]);
      if (width > 1.6 && r() < 0.12) walk(x, y, Math.floor(len * 0.35), width * 0.5);
    }
    bolts.push({ d: 'M' + pts.map(([a, b]) => `${f(a)} ${f(b)}`).join('L'), width });
  };
  walk(560, 90, 24, 4);
  return bolts;
}

function rain(r) {
  const lines = [];
  for (let i = 0; i < 900; i++) {
    const x = r() * (W + 300) - 150, y = r() * H, len = 30 + r() * 70;
    lines.push(`<path d="M${f(x)} ${f(y)}l${f(len * 0.22)} ${f(len)}" stroke-opacity="${f(0.04 + r() * 0.1)}"/>`);
  }
  return lines.join('');
}

export function heroSvg() {
  const r = rng(20251216);
  const bolts = lightning(r);
  // The rider group: scale 1.57 puts the helmet near (1463, 330) and the hooves on the ridge.
  const riderAt = 'translate(1463 330) scale(1.57) translate(-352 -118)';
  const dragonAt = 'translate(980 150) scale(0.62)';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W + 2 * M}" height="${H + 2 * M}" viewBox="${-M} ${-M} ${W + 2 * M} ${H + 2 * M}">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#161d2a"/>
      <stop offset="0.3" stop-color="#344052"/>
      <stop offset="0.55" stop-color="#5e6675"/>
      <stop offset="0.66" stop-color="#8a7468"/>
      <stop offset="0.74" stop-color="#463e40"/>
      <stop offset="1" stop-color="#0a0a0d"/>
    </linearGradient>
    <radialGradient id="break" cx="1440" cy="430" r="820" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#f2f5fa" stop-opacity="0.95"/>
      <stop offset="0.25" stop-color="#bcc7d6" stop-opacity="0.62"/>
      <stop offset="0.6" stop-color="#6d788b" stop-opacity="0.25"/>
      <stop offset="1" stop-color="#5a6578" stop-opacity="0"/>
    </radialGradient>
    <!-- The pale sun breaking through behind the rider's head. -->
    <radialGradient id="sun" cx="1560" cy="290" r="260" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#ffffff" stop-opacity="0.95"/>
      <stop offset="0.18" stop-color="#f4f1ea" stop-opacity="0.7"/>
      <stop offset="0.5" stop-color="#d8dce4" stop-opacity="0.22"/>
      <stop offset="1" stop-color="#d8dce4" stop-opacity="0"/>
    </radialGradient>
    <radialGradient id="flash" cx="560" cy="330" r="520" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#b9c9ef" stop-opacity="0.55"/>
      <stop offset="1" stop-color="#b9c9ef" stop-opacity="0"/>
    </radialGradient>
    <radialGradient id="ember" cx="300" cy="720" r="520" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#d8642c" stop-opacity="0.35"/>
      <stop offset="1" stop-color="#d8642c" stop-opacity="0"/>
    </radialGradient>
    <linearGradient id="far" x1="0" y1="640" x2="0" y2="900" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#4b5160"/>
      <stop offset="1" stop-color="#232731"/>
    </linearGradient>
    <linearGradient id="mid" x1="0" y1="700" x2="0" y2="1000" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#20242d"/>
      <stop offset="1" stop-color="#0c0e12"/>
    </linearGradient>
    <linearGradient id="figure" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#2a313d"/>
      <stop offset="0.55" stop-color="#161a21"/>
      <stop offset="1" stop-color="#08090c"/>
    </linearGradient>
    <radialGradient id="vignette" cx="0.6" cy="0.42" r="0.75">
      <stop offset="0.45" stop-color="#000" stop-opacity="0"/>
      <stop offset="1" stop-color="#000" stop-opacity="0.7"/>
    </radialGradient>

    <!-- Storm clouds: fractal noise used as a height field, lit from the break in the clouds. -->
    <filter id="clouds" x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filterUnits="userSpaceOnUse" color-interpolation-filters="sRGB">
      <feTurbulence type="fractalNoise" baseFrequency="0.0016 0.0046" numOctaves="6" seed="4" stitchTiles="noStitch" result="noise"/>
      <feColorMatrix in="noise" type="matrix" values="0 0 0 0 0  0 0 0 0 0  0 0 0 0 0  2.6 0 0 0 -0.95" result="mass"/>
      <feDiffuseLighting in="mass" surfaceScale="34" diffuseConstant="1.25" lighting-color="#dfe5ee" result="lit">
        <fePointLight x="1520" y="320" z="300"/>
      </feDiffuseLighting>
      <feComposite in="lit" in2="mass" operator="in" result="cloud"/>
      <feGaussianBlur in="cloud" stdDeviation="1.2"/>
    </filter>
    <filter id="scud" x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filterUnits="userSpaceOnUse" color-interpolation-filters="sRGB">
      <feTurbulence type="fractalNoise" baseFrequency="0.003 0.011" numOctaves="5" seed="9" result="noise"/>
      <feColorMatrix in="noise" type="matrix" values="0 0 0 0 0.05  0 0 0 0 0.06  0 0 0 0 0.08  2.4 0 0 0 -1.05"/>
    </filter>
    <filter id="mist" x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filterUnits="userSpaceOnUse" color-interpolation-filters="sRGB">
      <feTurbulence type="fractalNoise" baseFrequency="0.0022 0.012" numOctaves="4" seed="2" result="noise"/>
      <feColorMatrix in="noise" type="matrix" values="0 0 0 0 0.78  0 0 0 0 0.82  0 0 0 0 0.88  1.3 0 0 0 -0.52" result="m"/>
      <feComposite in="m" in2="SourceGraphic" operator="in"/>
    </filter>
    <!-- Rock: rough relief for the ridge and the ranges. -->
    <filter id="rock" x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filterUnits="userSpaceOnUse" color-interpolation-filters="sRGB">
      <feTurbulence type="fractalNoise" baseFrequency="0.012 0.02" numOctaves="5" seed="5" result="noise"/>
      <feColorMatrix in="noise" type="matrix" values="0 0 0 0 0  0 0 0 0 0  0 0 0 0 0  1 0 0 0 0" result="h"/>
      <feDiffuseLighting in="h" surfaceScale="6" diffuseConstant="0.9" lighting-color="#8790a0" result="lit">
        <feDistantLight azimuth="200" elevation="38"/>
      </feDiffuseLighting>
      <feComposite in="SourceGraphic" in2="lit" operator="arithmetic" k1="1.3" k2="0.15" result="shaded"/>
      <feComposite in="shaded" in2="SourceAlpha" operator="in"/>
    </filter>
    <!-- Back light around the rider: a thin bright rim and a soft halo. -->
    <filter id="rim" x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filterUnits="userSpaceOnUse" color-interpolation-filters="sRGB">
      <feMorphology in="SourceAlpha" operator="erode" radius="2.2" result="inner"/>
      <feComposite in="SourceAlpha" in2="inner" operator="out" result="ring"/>
      <feGaussianBlur in="ring" stdDeviation="1.1" result="ringSoft"/>
      <feFlood flood-color="#dfe7f2" flood-opacity="0.75"/>
      <feComposite in2="ringSoft" operator="in" result="rimLight"/>
      <feGaussianBlur in="SourceAlpha" stdDeviation="14" result="halo0"/>
      <feFlood flood-color="#c7d3e4" flood-opacity="0.28"/>
      <feComposite in2="halo0" operator="in" result="halo"/>
      <feComposite in="rimLight" in2="SourceAlpha" operator="in" result="rimIn"/>
      <feMerge><feMergeNode in="halo"/><feMergeNode in="SourceGraphic"/><feMergeNode in="rimIn"/></feMerge>
    </filter>
    <filter id="glow" x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filterUnits="userSpaceOnUse">
      <feGaussianBlur in="SourceGraphic" stdDeviation="9" result="wide"/>
      <feGaussianBlur in="SourceGraphic" stdDeviation="2.5" result="near"/>
      <feMerge><feMergeNode in="wide"/><feMergeNode in="wide"/><feMergeNode in="near"/><feMergeNode in="SourceGraphic"/></feMerge>
    </filter>
    <filter id="haze" x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filterUnits="userSpaceOnUse">
      <feGaussianBlur stdDeviation="1.6"/>
    </filter>
    <!-- The painted look: every edge wobbles a little, like a loaded brush. -->
    <filter id="brush" x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filterUnits="userSpaceOnUse" color-interpolation-filters="sRGB">
      <feTurbulence type="fractalNoise" baseFrequency="0.018 0.03" numOctaves="2" seed="8" result="warp"/>
      <feDisplacementMap in="SourceGraphic" in2="warp" scale="9" xChannelSelector="R" yChannelSelector="G" result="painted"/>
      <feTurbulence type="fractalNoise" baseFrequency="0.55" numOctaves="2" seed="12" result="grain"/>
      <feColorMatrix in="grain" type="matrix" values="0.33 0.33 0.33 0 0  0.33 0.33 0.33 0 0  0.33 0.33 0.33 0 0  0 0 0 0 1" result="grey"/>
      <feBlend in="painted" in2="grey" mode="multiply" result="grained"/>
      <feComposite in="grained" in2="painted" operator="arithmetic" k2="0.5" k3="0.7"/>
    </filter>
  </defs>

  <g filter="url(#brush)">
    <rect x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" fill="url(#sky)"/>
    <rect x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" fill="url(#break)"/>
    <rect x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" fill="url(#flash)"/>
    <rect x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" fill="url(#sun)"/>
    <rect x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filter="url(#clouds)" opacity="0.9"/>
    <rect x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" filter="url(#scud)" opacity="0.85"/>
    <rect x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" fill="url(#sun)" opacity="0.55"/>

    <g filter="url(#glow)" fill="none" stroke="#eef3ff" stroke-linecap="round" stroke-linejoin="round">
      ${bolts.map((b) => `<path d="${b.d}" stroke-width="${f(b.width)}"/>`).join('')}
    </g>

    <g transform="${dragonAt}" filter="url(#haze)" opacity="0.92">
      <path d="${dragonFarWing}" fill="#2a2f39"/>
      <path d="${dragon}" fill="#161a21"/>
    </g>

    <path d="${farRange}" fill="url(#far)" filter="url(#haze)"/>
    <rect x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" fill="url(#ember)"/>
    <g filter="url(#rock)">
      <path d="${midRange}" fill="url(#mid)"/>
      <path d="${castle()}" fill="#1a1e26"/>
    </g>
    <g fill="#ffb86b">
      <rect x="468" y="642" width="3" height="6"/><rect x="512" y="660" width="3" height="5"/>
      <rect x="430" y="668" width="3" height="5"/><rect x="566" y="680" width="3" height="5"/>
    </g>
    <rect x="${-M}" y="760" width="${W + 2 * M}" height="320" fill="#fff" filter="url(#mist)" opacity="0.5"/>

    <g filter="url(#rim)">
      <g transform="${riderAt}" fill="url(#figure)">
        <path d="${cloak}"/>
        <path d="${horse}"/>
        <path d="${rider}"/>
        <path d="${lance}"/>
        <path d="${pennant}" fill="#3b1412"/>
        <path d="M292 232 C220 248 130 262 52 266" fill="none" stroke="#0a0b0e" stroke-width="2.4"/>
      </g>
    </g>
    <g transform="${riderAt}" fill="none" stroke="#9fb0c8" stroke-linecap="round" stroke-opacity="0.55">
      <path d="M344 126 L372 126" stroke="#d8e2f0" stroke-width="1.6"/>
      <path d="M328 174 C336 166 350 164 360 166" stroke-width="2"/>
      <path d="M386 196 C394 190 398 180 394 170" stroke-width="1.6"/>
      <path d="M336 230 C332 210 334 196 338 186" stroke-width="1.3"/>
    </g>
    <!-- Moonlight catching the horse's crest, shoulder, back and haunch. -->
    <g transform="${riderAt}" fill="none" stroke="#aebbd0" stroke-linecap="round" stroke-opacity="0.32" stroke-width="2.4" filter="url(#haze)">
      <path d="M176 162 C210 192 240 224 262 252"/>
      <path d="M60 236 C90 214 118 194 136 168"/>
      <path d="M214 302 C232 342 236 382 226 420"/>
      <path d="M290 284 C360 290 440 286 500 292"/>
      <path d="M522 334 C542 364 550 402 542 432"/>
      <path d="M272 476 L264 540 M452 492 L450 546 M160 490 L164 528"/>
    </g>

    <g filter="url(#rock)"><path d="${ridge}" fill="#0b0c10"/></g>
    <rect x="${-M}" y="960" width="${W + 2 * M}" height="${303 + M}" fill="#fff" filter="url(#mist)" opacity="0.22"/>

    <g stroke="#c9d3e3" stroke-width="1.2" stroke-linecap="round">${rain(r)}</g>
    <rect x="${-M}" y="${-M}" width="${W + 2 * M}" height="${H + 2 * M}" fill="url(#vignette)"/>
  </g>
</svg>`;
}
