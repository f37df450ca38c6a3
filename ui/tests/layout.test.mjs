// Layout and style rules that break quietly: fonts, pointers, one-line
// ellipsis, fixed size, hover only on hovering devices, the breathing Play.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { progress, useLauncher } from './support/launcher.mjs';

const launcher = useLauncher();

const LONG = 'data/' + 'very-long-folder-name/'.repeat(20) + 'archive.pak';

describe('page structure', () => {
  let l;
  before(async () => {
    l = await launcher.open({
      responses: { news: { result: [{ date: '12 MAR', title: 'A title', summary: 'A summary', url: '' }] } },
    });
  });
  after(async () => {
    await l.close();
  });

  test('the ids the controller uses exist and the header carries the drag regions', async () => {
    const state = await l.page.evaluate(() => {
      const ids = ['open-settings', 'minimize', 'close', 'main-screen', 'news-0', 'news-1', 'news-2', 'server-dot', 'server-state', 'server-ping', 'ver-installed', 'ver-available', 'verify', 'site', 'settings-screen', 'settings-form', 'cfg-dir', 'pick-dir', 'cfg-mode', 'cfg-res', 'cfg-stretch', 'cfg-fps', 'cfg-limit', 'cfg-vsync', 'cfg-mouse', 'settings-error', 'back', 'launcher-version', 'status', 'percent', 'track', 'fill', 'file', 'amount', 'play'];
      return {
        missing: ids.filter((id) => !document.getElementById(id)),
        drag: [...document.querySelectorAll('[data-drag-region]')].map((el) => el.className || el.tagName.toLowerCase()),
        nonButtonTypes: [...document.querySelectorAll('button')].filter((b) => b.type !== 'button').map((b) => b.dataset.i18n),
      };
    });
    assert.deepEqual(state, { missing: [], drag: ['bar', 'brand', 'img', 'wordmark', 'edition'], nonButtonTypes: ['save'] });
  });

  test('all four faces load from the page itself', async () => {
    const loaded = await l.page.evaluate(async () => {
      const faces = ['400 16px "Alegreya Sans"', '500 16px "Alegreya Sans"', '700 16px "Alegreya Sans"', '16px Avqest', '16px "Black Chancery"'];
      const out = {};
      for (const face of faces) {
        const found = await document.fonts.load(face).catch(() => []);
        out[face] = found.length > 0 && found.every((f) => f.status === 'loaded');
      }
      return out;
    });
    assert.deepEqual(Object.values(loaded), [true, true, true, true, true], JSON.stringify(loaded));
  });

  test('the page is exactly 960 × 600 and never scrolls, on either screen', async () => {
    const size = () =>
      l.page.evaluate(() => {
        const root = document.scrollingElement;
        return [root.scrollWidth, root.scrollHeight, document.querySelector('.frame').getBoundingClientRect().height];
      });
    await l.emit(progress({ phase: 'downloading', file: LONG, done_bytes: 1, total_bytes: 2 }));
    assert.deepEqual(await size(), [960, 600, 600]);
    await l.page.click('#open-settings');
    assert.deepEqual(await size(), [960, 600, 600]);
    // The whole form, with a refusal shown under it, stays clear of the title bar and
    // the bottom edge in both languages.
    for (const lang of ['es', 'en']) {
      await l.page.click(`[data-lang=${lang}]`);
      const room = await l.page.evaluate(() => {
        document.getElementById('settings-error').textContent = 'Esperá a que termine la actualización.';
        const bar = document.querySelector('.bar').getBoundingClientRect();
        const sheet = document.getElementById('settings-form').getBoundingClientRect();
        document.getElementById('settings-error').textContent = '';
        return { above: sheet.top - bar.bottom, below: 600 - sheet.bottom };
      });
      assert.ok(room.above >= 4 && room.below >= 4, `${lang}: ${JSON.stringify(room)}`);
      assert.deepEqual(await size(), [960, 600, 600]);
    }
    const hidden = await l.page.evaluate(() => [
      getComputedStyle(document.getElementById('main-screen')).display,
      getComputedStyle(document.querySelector('.dock')).display,
    ]);
    assert.deepEqual(hidden, ['none', 'none']);
    await l.page.click('#back');
  });

  test('long status and file lines stay on one line with an ellipsis; percent and amount stay whole', async () => {
    await l.emit(progress({ phase: 'downloading', file: LONG, done_bytes: 987654321, total_bytes: 1987654321, bytes_per_sec: 12345678 }));
    await l.page.evaluate(() => {
      document.getElementById('status').textContent = 'Descargando actualización… '.repeat(12);
    });
    const boxes = await l.page.evaluate(() =>
      Object.fromEntries(
        ['status', 'file', 'percent', 'amount'].map((id) => {
          const el = document.getElementById(id);
          const style = getComputedStyle(el);
          return [
            id,
            {
              clipped: el.scrollWidth > el.clientWidth,
              ellipsis: style.textOverflow === 'ellipsis',
              // One line of 1.0625rem or .9375rem text is well under 30 px.
              oneLine: el.getBoundingClientRect().height < 30,
            },
          ];
        }),
      ),
    );
    assert.deepEqual(boxes, {
      status: { clipped: true, ellipsis: true, oneLine: true },
      file: { clipped: true, ellipsis: true, oneLine: true },
      percent: { clipped: false, ellipsis: false, oneLine: true },
      amount: { clipped: false, ellipsis: false, oneLine: true },
    });
  });

  test('empty brief slots keep their place beside the featured item', async () => {
    const slots = await l.page.evaluate(() =>
      ['news-0', 'news-1', 'news-2'].map((id) => {
        const el = document.getElementById(id);
        const r = el.getBoundingClientRect();
        return { visibility: getComputedStyle(el).visibility, width: Math.round(r.width), height: Math.round(r.height) };
      }),
    );
    assert.equal(slots[0].visibility, 'visible');
    assert.ok(slots[0].height > 150, `featured height ${slots[0].height}`);
    assert.deepEqual(slots.slice(1).map((s) => s.visibility), ['hidden', 'hidden']);
    assert.equal(slots[1].width, slots[2].width);
    assert.ok(Math.abs(slots[1].width * 2 + 12 - slots[0].width) <= 1, JSON.stringify(slots));
    for (const s of slots.slice(1)) assert.ok(s.height >= 64);
  });

  test('hover effects exist only inside a (hover: hover) block', async () => {
    const outside = await l.page.evaluate(() => {
      const found = [];
      const walk = (rules, inHover) => {
        for (const rule of rules) {
          if (rule instanceof CSSMediaRule) walk(rule.cssRules, inHover || rule.conditionText.replace(/\s/g, '') === '(hover:hover)');
          else if (rule instanceof CSSStyleRule && rule.selectorText.includes(':hover') && !inHover) found.push(rule.selectorText);
        }
      };
      for (const sheet of document.styleSheets) walk(sheet.cssRules, false);
      return found;
    });
    assert.deepEqual(outside, []);
  });

  test('the gauntlet pointers: plain over the page and disabled buttons, glowing over clickable things', async () => {
    await l.emit(progress({ phase: 'checking' }));
    const cursors = await l.page.evaluate(() =>
      Object.fromEntries(
        [['body', 'body'], ['button', '#site'], ['disabled', '#play'], ['select', '#cfg-mode'], ['check', '.check']].map(([k, sel]) => [
          k,
          getComputedStyle(document.querySelector(sel)).cursor,
        ]),
      ),
    );
    assert.match(cursors.body, /url\("[^"]*\/brand\/cursor\.png"\) 1 2, default/);
    assert.match(cursors.disabled, /\/brand\/cursor\.png"\) 1 2/);
    for (const k of ['button', 'select', 'check']) assert.match(cursors[k], /url\("[^"]*\/brand\/cursor-link\.png"\) 1 2, pointer/);
  });

  test('the finger tip of both pointers is at the hot spot (1, 2)', async () => {
    const tips = await l.page.evaluate(async () => {
      const out = {};
      for (const name of ['cursor', 'cursor-link']) {
        const bitmap = await createImageBitmap(await (await fetch(`/brand/${name}.png`)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const ctx = canvas.getContext('2d');
        ctx.drawImage(bitmap, 0, 0);
        const alpha = (x, y) => ctx.getImageData(x, y, 1, 1).data[3];
        // The solid outline nearest the top-left corner along the diagonal.
        let first = null;
        for (let d = 0; d < 20 && !first; d++) if (alpha(d, d) > 200) first = d;
        out[name] = { hotSpot: alpha(1, 2), firstSolidOnDiagonal: first };
      }
      return out;
    });
    for (const [name, t] of Object.entries(tips)) {
      assert.ok(t.hotSpot > 128, `${name}: hot spot alpha ${t.hotSpot}`);
      assert.ok(t.firstSolidOnDiagonal !== null && t.firstSolidOnDiagonal <= 3, `${name}: ${JSON.stringify(t)}`);
    }
  });

  test('Play breathes only while it is enabled and ready', async () => {
    const animation = () => l.page.evaluate(() => getComputedStyle(document.getElementById('play')).animationName);
    await l.emit(progress({ phase: 'ready', can_play: true }));
    assert.equal(await animation(), 'breathe');
    await l.emit(progress({ phase: 'checking' }));
    assert.equal(await animation(), 'none');
    await l.emit(progress({ phase: 'error', error: { code: 'io', detail: 'x' } }));
    assert.equal(await animation(), 'none');
  });
});

describe('news at the longest the feed allows', () => {
  test('stays inside its slots, below the heading, a few lines each', async () => {
    const title = 'Crónicas de la frontera helada, '.repeat(4).slice(0, 120);
    const summary = 'Los cuervos traen noticias del paso del norte y de los fuertes caídos. '.repeat(4).slice(0, 280);
    const date = 'Miércoles 14 de marzo de 2025, a la caída del sol'.slice(0, 48);
    const items = [0, 1, 2].map(() => ({ date, title, summary, url: '' }));
    const l = await launcher.open({ responses: { news: { result: items } } });
    try {
      await l.page.evaluate(() => document.fonts.ready);
      const boxes = await l.page.evaluate(() => {
        const rect = (el) => el.getBoundingClientRect();
        const heading = rect(document.getElementById('news-title'));
        const slots = ['news-0', 'news-1', 'news-2'].map((id) => document.getElementById(id));
        return {
          headingBottom: heading.bottom,
          slots: slots.map((slot) => {
            const r = rect(slot);
            const children = [...slot.children].map(rect);
            return {
              top: r.top,
              inside: children.every((c) => c.top >= r.top - 0.5 && c.bottom <= r.bottom + 0.5 && c.right <= r.right + 0.5),
            };
          }),
          titleLines: slots.map((slot) => {
            const t = slot.querySelector('.title');
            return Math.round(t.getBoundingClientRect().height / parseFloat(getComputedStyle(t).lineHeight));
          }),
        };
      });
      for (const slot of boxes.slots) {
        assert.ok(slot.top >= boxes.headingBottom, JSON.stringify(boxes));
        assert.ok(slot.inside, JSON.stringify(boxes));
      }
      assert.deepEqual(boxes.titleLines, [2, 2, 2]);
    } finally {
      await l.close();
    }
  });
});
