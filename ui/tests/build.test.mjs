// The built page as the native build embeds it: which files exist, what they
// reference, and the formats and sizes of the files a publisher replaces.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { DIST } from './support/server.mjs';

function listFiles(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const rel = `${prefix}/${entry.name}`;
    return entry.isDirectory() ? listFiles(path.join(dir, entry.name), rel) : [rel];
  });
}

const read = (rel) => fs.readFileSync(path.join(DIST, rel));

function imageInfo(buf) {
  if (buf.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) {
    // IHDR: width, height, bit depth, colour type (6 = RGBA).
    return { format: 'png', width: buf.readUInt32BE(16), height: buf.readUInt32BE(20), alpha: buf[25] === 6 };
  }
  if (buf.toString('ascii', 0, 4) === 'RIFF' && buf.toString('ascii', 8, 12) === 'WEBP') {
    const chunk = buf.toString('ascii', 12, 16);
    if (chunk === 'VP8X') {
      return {
        format: 'webp',
        width: buf.readUIntLE(24, 3) + 1,
        height: buf.readUIntLE(27, 3) + 1,
        alpha: (buf[20] & 0x10) !== 0,
      };
    }
    if (chunk === 'VP8 ') {
      return { format: 'webp', width: buf.readUInt16LE(26) & 0x3fff, height: buf.readUInt16LE(28) & 0x3fff, alpha: false };
    }
    if (chunk === 'VP8L') {
      const bits = buf.readUInt32LE(21);
      return { format: 'webp', width: (bits & 0x3fff) + 1, height: ((bits >> 14) & 0x3fff) + 1, alpha: ((bits >> 28) & 1) === 1 };
    }
  }
  if (buf[0] === 0xff && buf[1] === 0xd8) {
    let i = 2;
    while (i < buf.length) {
      const marker = buf[i + 1];
      const length = buf.readUInt16BE(i + 2);
      if (marker >= 0xc0 && marker <= 0xc2) {
        return { format: 'jpeg', width: buf.readUInt16BE(i + 7), height: buf.readUInt16BE(i + 5), alpha: false };
      }
      i += 2 + length;
    }
  }
  return { format: 'unknown' };
}

describe('built page', () => {
  const files = listFiles(DIST).sort();
  const script = files.find((f) => /^\/assets\/index-[\w-]+\.js$/.test(f));
  const sheet = files.find((f) => /^\/assets\/index-[\w-]+\.css$/.test(f));

  test('holds exactly the sixteen files the launcher embeds', () => {
    const pattern = [
      /^\/index\.html$/,
      /^\/assets\/index-[\w-]+\.js$/,
      /^\/assets\/index-[\w-]+\.css$/,
      ...['400', '500', '700'].flatMap((w) => [
        new RegExp(`^/assets/alegreya-sans-latin-${w}-normal-[\\w-]+\\.woff2$`),
        new RegExp(`^/assets/alegreya-sans-latin-${w}-normal-[\\w-]+\\.woff$`),
      ]),
      /^\/fonts\/avqest\.ttf$/,
      /^\/fonts\/black_chancery\.ttf$/,
      /^\/brand\/dragon\.webp$/,
      /^\/brand\/hero-knight\.webp$/,
      /^\/brand\/field-stone\.jpg$/,
      /^\/brand\/cursor\.png$/,
      /^\/brand\/cursor-link\.png$/,
    ];
    assert.equal(files.length, 16, files.join('\n'));
    for (const p of pattern) assert.equal(files.filter((f) => p.test(f)).length, 1, `${p} in\n${files.join('\n')}`);
  });

  test('index.html loads only its own module script and style sheet, with no inline script', () => {
    const html = read('/index.html').toString('utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    const [, attrs, body] = scripts[0];
    assert.equal(body.trim(), '', 'inline script');
    assert.match(attrs, /type="module"/);
    assert.match(attrs, /\bcrossorigin\b/);
    assert.match(attrs, new RegExp(`src="${script}"`));
    assert.match(html, new RegExp(`<link rel="stylesheet"[^>]*href="${sheet}"`));
    assert.doesNotMatch(html, /\son[a-z]+=/i, 'inline event handler');
    for (const [, url] of html.matchAll(/\s(?:src|href)="([^"]*)"/g)) {
      assert.ok(url.startsWith('/') && !url.startsWith('//'), `not a path of the page: ${url}`);
      assert.ok(files.includes(url), `missing ${url}`);
    }
  });

  test('the style sheet references only files of the page, body fonts WOFF2 before WOFF', () => {
    const css = read(sheet).toString('utf8');
    const urls = [...css.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)].map((m) => m[1]);
    for (const url of urls) assert.ok(files.includes(url), `missing ${url}`);
    for (const used of ['/brand/hero-knight.webp', '/brand/field-stone.jpg', '/brand/cursor.png', '/brand/cursor-link.png']) {
      assert.ok(urls.includes(used), `the style sheet does not use ${used}`);
    }

    const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => m[1]);
    for (const weight of ['400', '500', '700']) {
      const face = faces.find((f) => /Alegreya Sans/.test(f) && new RegExp(`font-weight:\\s*${weight}`).test(f));
      assert.ok(face, `Alegreya Sans ${weight}`);
      assert.match(face, /font-display:\s*swap/);
      assert.match(face, new RegExp(`src:\\s*url\\(/assets/alegreya-sans-latin-${weight}-normal-[\\w-]+\\.woff2\\)\\s*format\\(["']woff2["']\\),\\s*url\\(/assets/alegreya-sans-latin-${weight}-normal-[\\w-]+\\.woff\\)\\s*format\\(["']woff["']\\)`));
    }
    for (const [family, file] of [['Avqest', '/fonts/avqest.ttf'], ['Black Chancery', '/fonts/black_chancery.ttf']]) {
      const face = faces.find((f) => f.includes(family));
      assert.ok(face, family);
      assert.ok(face.includes(file), `${family} from ${file}`);
      assert.match(face, /font-display:\s*block/);
    }
  });

  test('the script needs nothing the content-security policy forbids', () => {
    const js = read(script).toString('utf8');
    assert.doesNotMatch(js, /\beval\s*\(|new Function\s*\(/);
    assert.doesNotMatch(js, /https?:\/\//);
  });

  const brand = [
    ['/brand/dragon.webp', { format: 'webp', width: 900, height: 780, alpha: true }],
    ['/brand/hero-knight.webp', { format: 'webp', width: 1920, height: 1263 }],
    ['/brand/field-stone.jpg', { format: 'jpeg', width: 1120, height: 1120 }],
    ['/brand/cursor.png', { format: 'png', width: 44, height: 38, alpha: true }],
    ['/brand/cursor-link.png', { format: 'png', width: 44, height: 38, alpha: true }],
  ];
  for (const [file, expected] of brand) {
    test(`${file} has the size and format a replacement must have`, () => {
      const info = imageInfo(read(file));
      const got = Object.fromEntries(Object.keys(expected).map((k) => [k, info[k]]));
      assert.deepEqual(got, expected);
    });
  }

  test('the title fonts are TrueType files', () => {
    for (const file of ['/fonts/avqest.ttf', '/fonts/black_chancery.ttf']) {
      assert.equal(read(file).readUInt32BE(0), 0x00010000, file);
    }
  });
});
