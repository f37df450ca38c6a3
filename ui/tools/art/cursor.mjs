// The mouse pointer: an armoured gauntlet pointing up and to the left, 44 × 38
// with the tip of the index finger on the hot spot (1, 2). The link variant is
// the same gauntlet wreathed in a blue glow.

export const CURSOR_W = 44, CURSOR_H = 38;

// Drawn pointing straight left in its own units (finger tip at the origin,
// wrist towards +x), then turned down-right onto the hot spot.
const place = 'translate(1.3 2) rotate(40) scale(0.88)';

const finger = 'M1 -2.3 C-0.2 -1.8 -0.2 1.8 1 2.3 L17 2.9 L17 -2.9 Z';
const knuckles = [
  'M13.4 3 C13 5.6 14.4 7.6 16.8 7.7 C19 7.7 20.2 5.8 19.8 3.2 Z',
  'M14.2 7.2 C13.6 9.8 15 11.9 17.5 12 C19.8 12 21.2 10 20.8 7.4 Z',
  'M15.6 11.4 C15 13.9 16.4 15.9 18.8 16 C21 16 22.4 14.2 22 11.6 Z',
];
const back = 'M15.5 -5.2 C20 -6.8 25 -6.8 29 -5.6 L29.5 13.5 C26.5 15.2 23.5 15.8 20.8 15.6 L17 3 Z';
const thumb = 'M11.5 -4.6 C11.2 -6.4 13 -7.4 15 -7.2 L25 -6.4 L24 -3.2 L14 -2.8 C12.5 -2.8 11.6 -3.4 11.5 -4.6 Z';
const cuff = 'M29 -7.6 L38.5 -10.4 C40 -1 40 8 38.5 18.4 L29 15 C30 8 30 -1 29 -7.6 Z';

const plates = `
  <path d="M5.6 -2.5 C6.3 -1 6.3 1 5.6 2.6 M11 -2.8 C11.7 -1 11.7 1 11 2.8"/>
  <path d="M18.6 -2.4 C19.4 0 19.6 3 19.2 4.6"/>
  <path d="M24.5 -6.4 C25.5 -1 25.6 6 24.8 14.6"/>
  <path d="M31.4 -8.2 C32.6 -1 32.6 7 31.4 15.6"/>`;

const rivets = '<circle cx="35.2" cy="-6.6" r="0.9"/><circle cx="36" cy="4" r="0.9"/><circle cx="35.2" cy="14.4" r="0.9"/>';

function gauntlet(idSuffix) {
  return `
  <defs>
    <linearGradient id="steel${idSuffix}" x1="0" y1="-8" x2="6" y2="16" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#ffffff"/>
      <stop offset="0.35" stop-color="#d5d9df"/>
      <stop offset="0.62" stop-color="#8b9099"/>
      <stop offset="1" stop-color="#4c5058"/>
    </linearGradient>
    <linearGradient id="cuff${idSuffix}" x1="29" y1="-11" x2="37" y2="18" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#e9ecf0"/>
      <stop offset="0.5" stop-color="#9a9fa8"/>
      <stop offset="1" stop-color="#3d4047"/>
    </linearGradient>
  </defs>
  <g transform="${place}" stroke-linejoin="round">
    <g stroke="#0b0c0f" stroke-width="2.2">
      <path d="${cuff}"/><path d="${back}"/>${knuckles.map((d) => `<path d="${d}"/>`).join('')}<path d="${thumb}"/><path d="${finger}"/>
    </g>
    <path d="${cuff}" fill="url(#cuff${idSuffix})"/>
    <path d="${back}" fill="url(#steel${idSuffix})"/>
    ${knuckles.map((d) => `<path d="${d}" fill="url(#steel${idSuffix})" stroke="#1d1f24" stroke-width="0.7"/>`).join('')}
    <path d="${thumb}" fill="url(#steel${idSuffix})" stroke="#1d1f24" stroke-width="0.7"/>
    <path d="${finger}" fill="url(#steel${idSuffix})"/>
    <g fill="none" stroke="#2b2e35" stroke-width="0.8" stroke-linecap="round">${plates}</g>
    <g fill="#2b2e35">${rivets}</g>
    <g fill="none" stroke="#ffffff" stroke-opacity="0.8" stroke-width="0.7" stroke-linecap="round">
      <path d="M1.6 -1.5 L16.5 -2.1"/><path d="M13 -5.6 L23.5 -5.4"/><path d="M30 -7.2 L37.8 -9.5"/>
    </g>
  </g>`;
}

export function cursorSvg({ glow }) {
  const body = gauntlet(glow ? 'g' : 'p');
  const halo = glow
    ? `<filter id="halo" x="-20%" y="-20%" width="140%" height="140%">
         <feMorphology in="SourceAlpha" operator="dilate" radius="0.8" result="grown"/>
         <feGaussianBlur in="grown" stdDeviation="1.6" result="soft"/>
         <feFlood flood-color="#59b4ff"/>
         <feComposite in2="soft" operator="in" result="blue"/>
         <feMerge><feMergeNode in="blue"/><feMergeNode in="blue"/><feMergeNode in="SourceGraphic"/></feMerge>
       </filter>`
    : '';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${CURSOR_W}" height="${CURSOR_H}" viewBox="0 0 ${CURSOR_W} ${CURSOR_H}">
  ${halo ? `<defs>${halo}</defs>` : ''}
  <g${glow ? ' filter="url(#halo)"' : ''}>${body}</g>
</svg>`;
}
