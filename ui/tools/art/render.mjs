// Writes the sources of every brand image into the folder given as the only
// argument; make-brand-art turns them into the files under public/brand/.
import fs from 'node:fs';
import path from 'node:path';
import { cursorSvg } from './cursor.mjs';
import { dragonSvg } from './dragon.mjs';
import { heroSvg } from './hero.mjs';
import { stoneHeightPgm, stoneMarksSvg } from './stone.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node render.mjs OUTPUT_DIR');
  process.exit(2);
}
fs.mkdirSync(out, { recursive: true });
const write = (name, data) => fs.writeFileSync(path.join(out, name), data);

write('dragon.svg', dragonSvg());
write('hero.svg', heroSvg());
write('stone-height.pgm', stoneHeightPgm());
write('stone-marks.svg', stoneMarksSvg());
write('cursor.svg', cursorSvg({ glow: false }));
write('cursor-link.svg', cursorSvg({ glow: true }));
