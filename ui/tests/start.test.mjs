import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { baseSettings, useLauncher } from './support/launcher.mjs';

const launcher = useLauncher();

describe('start sequence', () => {
  test('reads settings, applies the language, subscribes, shows the window, then starts a run and asks for news', async () => {
    const l = await launcher.open();
    try {
      assert.deepEqual(await l.calls(), [
        { command: 'get_settings', args: {} },
        { command: 'server_status', args: {} },
        { command: 'listen', args: { event: 'sync' } },
        { command: 'listen', args: { event: 'predownload' } },
        { command: 'show', args: null },
        { command: 'start_sync', args: { verify: false } },
        { command: 'news', args: { lang: 'es' } },
      ]);
      // The window must not become visible before the texts are in place and
      // the progress subscription exists, or the first records would be lost.
      const atShow = await l.page.evaluate(() => window.__mock.atShow);
      assert.deepEqual(atShow, { lang: 'es', verifyText: 'Verificar archivos', subscribers: 1 });
      assert.deepEqual(l.errors, []);
      assert.deepEqual(await l.page.evaluate(() => window.__mock.violations), []);
    } finally {
      await l.close();
    }
  });

  test('before the first progress record the dock is idle and Play is disabled', async () => {
    const l = await launcher.open();
    try {
      const state = await l.page.evaluate(() => ({
        status: document.getElementById('status').textContent,
        percent: document.getElementById('percent').textContent,
        play: document.getElementById('play').disabled,
        playText: document.getElementById('play').textContent,
        installed: document.getElementById('ver-installed').textContent,
        available: document.getElementById('ver-available').textContent,
        fill: document.getElementById('fill').style.width,
        settingsHidden: document.getElementById('settings-screen').hidden,
      }));
      assert.deepEqual(state, {
        status: '',
        percent: '',
        play: true,
        playText: 'Jugar',
        installed: '—',
        available: '—',
        fill: '',
        settingsHidden: true,
      });
    } finally {
      await l.close();
    }
  });

  const languageCases = [
    { stored: 'en', shown: 'en', verify: 'Verify files', close: 'Close' },
    { stored: 'es', shown: 'es', verify: 'Verificar archivos', close: 'Cerrar' },
    // The stored language is not checked when the settings load.
    { stored: 'fr', shown: 'es', verify: 'Verificar archivos', close: 'Cerrar' },
    { stored: '', shown: 'es', verify: 'Verificar archivos', close: 'Cerrar' },
  ];
  for (const c of languageCases) {
    test(`stored language "${c.stored}" shows the page in ${c.shown}`, async () => {
      const l = await launcher.open({ settings: baseSettings({ lang: c.stored }) });
      try {
        const state = await l.page.evaluate(() => ({
          lang: document.documentElement.lang,
          verify: document.getElementById('verify').textContent,
          close: document.getElementById('close').getAttribute('aria-label'),
          pressed: [...document.querySelectorAll('[data-lang]')].map((b) => [b.dataset.lang, b.getAttribute('aria-pressed')]),
          version: document.getElementById('launcher-version').textContent,
        }));
        assert.deepEqual(state, {
          lang: c.shown,
          verify: c.verify,
          close: c.close,
          pressed: [
            ['es', String(c.shown === 'es')],
            ['en', String(c.shown === 'en')],
          ],
          version: 'Launcher 1.1.0',
        });
        assert.deepEqual(await l.callsOf('news'), [{ command: 'news', args: { lang: c.shown } }]);
      } finally {
        await l.close();
      }
    });
  }

  test('a refused first run shows the failure in the dock with Retry', async () => {
    const l = await launcher.open({ responses: { start_sync: { error: { code: 'game_running', detail: 'the game is running: x' } } } });
    try {
      assert.equal(await l.text('#status'), 'Cerrá el juego para poder actualizarlo.');
      assert.equal(await l.text('#play'), 'Reintentar');
      assert.equal(await l.page.locator('#play').isEnabled(), true);
      assert.equal(await l.page.locator('#status').evaluate((el) => el.classList.contains('bad')), true);
    } finally {
      await l.close();
    }
  });

  test('a "busy" refusal at start is ignored: the running run reports by itself', async () => {
    const l = await launcher.open({ responses: { start_sync: { error: { code: 'busy', detail: 'already updating' } } } });
    try {
      assert.equal(await l.text('#status'), '');
      assert.equal(await l.page.locator('#play').isDisabled(), true);
    } finally {
      await l.close();
    }
  });
});
