import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { progress, useLauncher } from './support/launcher.mjs';

const launcher = useLauncher();

const item = (n, url = '') => ({ date: `0${n} MAR`, title: `Title ${n}`, summary: `Summary ${n}`, url });
const SITE = 'https://site.example';

function readNews(page) {
  return page.evaluate(() =>
    [0, 1, 2].map((i) => {
      const slot = document.getElementById(`news-${i}`);
      return {
        date: slot.querySelector('.date').textContent,
        title: slot.querySelector('.title').textContent,
        summary: slot.querySelector('.summary')?.textContent ?? null,
        empty: slot.classList.contains('empty'),
        link: slot.classList.contains('link'),
        tabIndex: slot.tabIndex,
      };
    }),
  );
}

describe('news', () => {
  const lists = [
    {
      name: 'no items show the fallback texts and hide the briefs',
      items: [],
      shown: [
        { date: '', title: 'Novedades', summary: 'Las novedades aparecen acá cuando hay conexión con el sitio.', empty: true, link: false, tabIndex: -1 },
        { date: '', title: '', summary: null, empty: true, link: false, tabIndex: -1 },
        { date: '', title: '', summary: null, empty: true, link: false, tabIndex: -1 },
      ],
    },
    {
      name: 'two items fill the featured slot and one brief',
      items: [item(1, `${SITE}/news/1`), item(2)],
      shown: [
        { date: '01 MAR', title: 'Title 1', summary: 'Summary 1', empty: false, link: true, tabIndex: 0 },
        { date: '02 MAR', title: 'Title 2', summary: null, empty: false, link: false, tabIndex: -1 },
        { date: '', title: '', summary: null, empty: true, link: false, tabIndex: -1 },
      ],
    },
    {
      name: 'five items show the first three',
      items: [item(1), item(2, `${SITE}/news/2`), item(3, `${SITE}/news/3`), item(4, `${SITE}/news/4`), item(5)],
      shown: [
        { date: '01 MAR', title: 'Title 1', summary: 'Summary 1', empty: false, link: false, tabIndex: -1 },
        { date: '02 MAR', title: 'Title 2', summary: null, empty: false, link: true, tabIndex: 0 },
        { date: '03 MAR', title: 'Title 3', summary: null, empty: false, link: true, tabIndex: 0 },
      ],
    },
  ];
  for (const c of lists) {
    test(c.name, async () => {
      const l = await launcher.open({ responses: { news: { result: c.items } } });
      try {
        assert.deepEqual(await readNews(l.page), c.shown);
      } finally {
        await l.close();
      }
    });
  }

  test('a failed news call counts as no news', async () => {
    const l = await launcher.open({ responses: { news: { error: 'news: task failed' } } });
    try {
      const [featured, brief] = await readNews(l.page);
      assert.deepEqual([featured.title, featured.empty, brief.empty], ['Novedades', true, true]);
    } finally {
      await l.close();
    }
  });

  test('only items with a link open it, by click or Enter, with the url unchanged', async () => {
    const url = `${SITE}/news/12?from=launcher#top`;
    const l = await launcher.open({ responses: { news: { result: [item(1, url), item(2)] } } });
    try {
      await l.clearCalls();
      await l.page.click('#news-0');
      await l.page.click('#news-1');
      await l.page.focus('#news-0');
      await l.page.keyboard.press('Enter');
      await l.page.keyboard.press('Space');
      await l.settle();
      assert.deepEqual(await l.calls(), [
        { command: 'open_site', args: { url } },
        { command: 'open_site', args: { url } },
      ]);

      // After the next answer has no link there, the old handlers are gone.
      await l.respond('news', { result: [item(1)] });
      await l.page.click('[data-lang="en"]');
      await l.settle();
      await l.clearCalls();
      await l.page.click('#news-0');
      await l.settle();
      assert.deepEqual(await l.calls(), []);
      assert.equal((await readNews(l.page))[0].tabIndex, -1);
    } finally {
      await l.close();
    }
  });

  test('the website button opens the site without an address', async () => {
    const l = await launcher.open();
    try {
      await l.clearCalls();
      await l.page.click('#site');
      await l.settle();
      assert.deepEqual(await l.calls(), [{ command: 'open_site', args: { url: null } }]);
    } finally {
      await l.close();
    }
  });
});

describe('language switch', () => {
  test('re-renders texts, the last record, option lists and version, and asks for news and server status', async () => {
    const l = await launcher.open();
    try {
      await l.emit(progress({ phase: 'scanning', done_files: 3, total_files: 4 }));
      await l.clearCalls();
      await l.page.click('[data-lang="en"]');
      await l.settle();
      assert.deepEqual(await l.calls(), [
        { command: 'set_lang', args: { lang: 'en' } },
        { command: 'server_status', args: {} },
        { command: 'news', args: { lang: 'en' } },
      ]);
      const shown = await l.page.evaluate(() => ({
        lang: document.documentElement.lang,
        pressed: [...document.querySelectorAll('[data-lang]')].map((b) => b.getAttribute('aria-pressed')),
        status: document.getElementById('status').textContent,
        file: document.getElementById('file').textContent,
        verify: document.getElementById('verify').textContent,
        play: document.getElementById('play').textContent,
        settingsLabel: document.getElementById('open-settings').getAttribute('aria-label'),
        track: document.getElementById('track').getAttribute('aria-label'),
        fpsUnlimited: document.querySelector('#cfg-fps option[value="0"]').textContent,
        mode: [...document.querySelectorAll('#cfg-mode option')].map((o) => o.textContent),
        version: document.getElementById('launcher-version').textContent,
        server: document.getElementById('server-state').textContent,
        ping: document.getElementById('server-ping').textContent,
        featured: document.querySelector('#news-0 .summary').textContent,
      }));
      assert.deepEqual(shown, {
        lang: 'en',
        pressed: ['false', 'true'],
        status: 'Checking files…',
        file: '3 of 4 files',
        verify: 'Verify files',
        play: 'Play',
        settingsLabel: 'Settings',
        track: 'Update progress',
        fpsUnlimited: 'Unlimited',
        mode: ['Window', 'Borderless window', 'Fullscreen'],
        version: 'Launcher 1.1.0',
        server: 'Online',
        ping: 'Latency 37 ms',
        featured: 'News show up here when the site can be reached.',
      });

      await l.clearCalls();
      await l.page.click('[data-lang="en"]');
      await l.settle();
      assert.deepEqual(await l.calls(), [], 'the language already shown changes nothing');
    } finally {
      await l.close();
    }
  });

  test('a failed set_lang does not stop the switch', async () => {
    const l = await launcher.open({ responses: { set_lang: { error: { code: 'denied', detail: 'x' } } } });
    try {
      await l.page.click('[data-lang="en"]');
      await l.settle();
      assert.equal(await l.text('#verify'), 'Verify files');
      assert.deepEqual(l.errors, []);
    } finally {
      await l.close();
    }
  });

  test('a Retry button keeps reading Retry in the new language', async () => {
    const l = await launcher.open();
    try {
      await l.emit(progress({ phase: 'offline', can_play: false, error: { code: 'offline', detail: 'x' } }));
      await l.page.click('[data-lang="en"]');
      await l.settle();
      assert.deepEqual([await l.text('#play'), await l.text('#status')], ['Retry', 'The update server cannot be reached.']);
    } finally {
      await l.close();
    }
  });
});

describe('server status', () => {
  function readServer(page) {
    return page.evaluate(() => ({
      state: document.getElementById('server-state').textContent,
      ping: document.getElementById('server-ping').textContent,
      known: document.getElementById('server-dot').getAttribute('data-known'),
      on: document.getElementById('server-dot').classList.contains('on'),
    }));
  }

  const answers = [
    { name: 'online with a latency', answer: { online: true, ms: 37 }, shown: { state: 'En línea', ping: 'Latencia 37 ms', known: '1', on: true } },
    { name: 'online without a latency', answer: { online: true, ms: null }, shown: { state: 'En línea', ping: '', known: '1', on: true } },
    { name: 'offline', answer: { online: false, ms: null }, shown: { state: 'Fuera de línea', ping: '', known: '1', on: false } },
    { name: 'no answer yet', answer: 'pending', shown: { state: 'Comprobando…', ping: '', known: null, on: false } },
  ];
  for (const c of answers) {
    test(c.name, async () => {
      const response = c.answer === 'pending' ? { pending: true } : { result: c.answer };
      const l = await launcher.open({ responses: { server_status: response } });
      try {
        assert.deepEqual(await readServer(l.page), c.shown);
      } finally {
        await l.close();
      }
    });
  }

  test('polls every 30 seconds and keeps the last answer on screen while a poll is out or fails', async () => {
    const l = await launcher.open({ clock: true });
    try {
      const count = async () => (await l.callsOf('server_status')).length;
      await l.page.waitForFunction(() => document.getElementById('server-dot').hasAttribute('data-known'));
      assert.equal(await count(), 1);
      await l.page.clock.runFor(29_000);
      assert.equal(await count(), 1);
      await l.respond('server_status', { pending: true });
      await l.page.clock.runFor(1_000);
      assert.equal(await count(), 2);
      assert.deepEqual(await readServer(l.page), { state: 'En línea', ping: 'Latencia 37 ms', known: '1', on: true });
      await l.respond('server_status', { error: 'server_status: task failed' });
      await l.page.clock.runFor(30_000);
      assert.equal(await count(), 3);
      assert.deepEqual(await readServer(l.page), { state: 'En línea', ping: 'Latencia 37 ms', known: '1', on: true });
      await l.respond('server_status', { result: { online: false, ms: null } });
      await l.page.clock.runFor(30_000);
      assert.equal(await count(), 4);
      await l.page.waitForFunction(() => !document.getElementById('server-dot').classList.contains('on'));
      assert.equal((await readServer(l.page)).state, 'Fuera de línea');
    } finally {
      await l.close();
    }
  });
});

describe('window buttons', () => {
  test('minimise and close reach the window', async () => {
    const l = await launcher.open();
    try {
      await l.clearCalls();
      await l.page.click('#minimize');
      await l.page.click('#close');
      await l.settle();
      assert.deepEqual(await l.commands(), ['minimize', 'close']);
    } finally {
      await l.close();
    }
  });
});
