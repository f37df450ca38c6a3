import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { baseSettings, useLauncher } from './support/launcher.mjs';

const launcher = useLauncher();

function readForm(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      mainHidden: $('main-screen').hidden,
      settingsHidden: $('settings-screen').hidden,
      dockHidden: document.querySelector('.dock').hidden,
      dir: $('cfg-dir').value,
      mode: $('cfg-mode').value,
      res: $('cfg-res').value,
      stretch: $('cfg-stretch').value,
      stretchDisabled: $('cfg-stretch').disabled,
      fps: $('cfg-fps').value,
      fpsDisabled: $('cfg-fps').disabled,
      limit: $('cfg-limit').value,
      vsync: $('cfg-vsync').checked,
      mouse: $('cfg-mouse').checked,
      error: $('settings-error').textContent,
      focused: document.activeElement?.id ?? null,
    };
  });
}

const opened = {
  mainHidden: true,
  settingsHidden: false,
  dockHidden: true,
  dir: 'C:\\Games\\Taldrenor',
  mode: 'windowed',
  res: '1280x960',
  stretch: 'stretch',
  stretchDisabled: true,
  fps: '144',
  fpsDisabled: false,
  limit: '10485760',
  vsync: false,
  mouse: false,
  error: '',
  focused: 'cfg-dir',
};

describe('settings screen', () => {
  test('opening fills the form from the stored settings; Back and the gear close it', async () => {
    const l = await launcher.open();
    try {
      await l.page.click('#open-settings');
      assert.deepEqual(await readForm(l.page), opened);
      const options = await l.page.evaluate(() => ({
        res: [...document.querySelectorAll('#cfg-res option')].map((o) => [o.value, o.textContent]),
        fps: [...document.querySelectorAll('#cfg-fps option')].map((o) => [o.value, o.textContent]),
      }));
      assert.deepEqual(options.res, [
        ['800x600', '800 × 600'],
        ['1024x768', '1024 × 768'],
        ['1280x960', '1280 × 960'],
        ['1440x1080', '1440 × 1080'],
        ['1920x1440', '1920 × 1440'],
      ]);
      assert.deepEqual(options.fps, [
        ['60', '60'],
        ['100', '100'],
        ['144', '144'],
        ['240', '240'],
        ['0', 'Sin límite'],
      ]);

      await l.page.click('#back');
      let form = await readForm(l.page);
      assert.deepEqual([form.mainHidden, form.settingsHidden, form.dockHidden], [false, true, false]);

      await l.page.click('#open-settings');
      await l.page.click('#open-settings');
      form = await readForm(l.page);
      assert.deepEqual([form.mainHidden, form.settingsHidden, form.dockHidden], [false, true, false]);
    } finally {
      await l.close();
    }
  });

  test('stretching follows fullscreen mode and the FPS limit follows vertical sync', async () => {
    const l = await launcher.open();
    try {
      await l.page.click('#open-settings');
      await l.page.selectOption('#cfg-mode', 'fullscreen');
      assert.equal((await readForm(l.page)).stretchDisabled, false);
      await l.page.selectOption('#cfg-mode', 'borderless');
      assert.equal((await readForm(l.page)).stretchDisabled, true);
      await l.page.click('label.check:has(#cfg-vsync)');
      assert.deepEqual([(await readForm(l.page)).vsync, (await readForm(l.page)).fpsDisabled], [true, true]);
      await l.page.click('label.check:has(#cfg-vsync)');
      assert.equal((await readForm(l.page)).fpsDisabled, false);
    } finally {
      await l.close();
    }
  });

  test('reopening discards unsaved edits', async () => {
    const l = await launcher.open();
    try {
      await l.page.click('#open-settings');
      await l.page.fill('#cfg-dir', 'D:\\Elsewhere');
      await l.page.selectOption('#cfg-mode', 'fullscreen');
      await l.page.click('label.check:has(#cfg-mouse)');
      await l.page.keyboard.press('Escape');
      await l.page.click('#open-settings');
      assert.deepEqual(await readForm(l.page), opened);
    } finally {
      await l.close();
    }
  });

  test('Save sends every value, closes the screen and starts no run when the folder is unchanged', async () => {
    const l = await launcher.open();
    try {
      await l.page.click('#open-settings');
      await l.page.selectOption('#cfg-mode', 'fullscreen');
      await l.page.selectOption('#cfg-stretch', 'keep');
      await l.page.selectOption('#cfg-res', '1920x1440');
      await l.page.click('label.check:has(#cfg-vsync)');
      await l.page.click('label.check:has(#cfg-mouse)');
      await l.clearCalls();
      await l.page.click('button[type=submit]');
      await l.settle();
      assert.deepEqual(await l.calls(), [
        {
          command: 'save_settings',
          args: {
            input: {
              game_dir: 'C:\\Games\\Taldrenor',
              display: { mode: 'fullscreen', width: 1920, height: 1440, stretch: false, fps_limit: 144, vsync: true, capture_mouse: true },
              download_limit: 10485760,
            },
          },
        },
      ]);
      const form = await readForm(l.page);
      assert.deepEqual([form.mainHidden, form.settingsHidden, form.dockHidden], [false, true, false]);

      // The next opening shows what was stored.
      await l.page.click('#open-settings');
      const again = await readForm(l.page);
      assert.deepEqual([again.mode, again.res, again.stretch, again.fpsDisabled], ['fullscreen', '1920x1440', 'keep', true]);
    } finally {
      await l.close();
    }
  });

  test('the download limit is offered in MB/s as each language writes it and sent in bytes per second', async () => {
    const l = await launcher.open();
    try {
      await l.page.click('#open-settings');
      const limits = () =>
        l.page.evaluate(() => [...document.querySelectorAll('#cfg-limit option')].map((o) => [o.value, o.textContent]));
      assert.deepEqual(await limits(), [
        ['0', 'Sin límite'],
        ['524288', '0,5 MB/s'],
        ['1048576', '1 MB/s'],
        ['2097152', '2 MB/s'],
        ['5242880', '5 MB/s'],
        ['10485760', '10 MB/s'],
        ['26214400', '25 MB/s'],
        ['52428800', '50 MB/s'],
      ]);
      await l.page.click('[data-lang=en]');
      assert.deepEqual((await limits()).slice(0, 3), [
        ['0', 'No limit'],
        ['524288', '0.5 MB/s'],
        ['1048576', '1 MB/s'],
      ]);
      assert.equal((await readForm(l.page)).limit, '10485760', 'the choice survives the change of language');

      await l.page.selectOption('#cfg-limit', '524288');
      await l.clearCalls();
      await l.page.click('button[type=submit]');
      await l.settle();
      const [save] = await l.callsOf('save_settings');
      assert.equal(save.args.input.download_limit, 524288);
      await l.page.click('#open-settings');
      assert.equal((await readForm(l.page)).limit, '524288');
    } finally {
      await l.close();
    }
  });

  test('a launcher that offers no download limits gets none sent', async () => {
    const settings = baseSettings();
    delete settings.download_limit;
    delete settings.download_limits;
    const l = await launcher.open({ settings });
    try {
      await l.page.click('#open-settings');
      await l.clearCalls();
      await l.page.click('button[type=submit]');
      await l.settle();
      const [save] = await l.callsOf('save_settings');
      assert.equal('download_limit' in save.args.input, false);
    } finally {
      await l.close();
    }
  });

  test('Enter in the folder field saves; a new folder starts a run without full verification', async () => {
    const l = await launcher.open();
    try {
      await l.page.click('#open-settings');
      await l.page.fill('#cfg-dir', '  D:\\Taldrenor  ');
      await l.clearCalls();
      await l.page.press('#cfg-dir', 'Enter');
      await l.settle();
      const calls = await l.calls();
      assert.deepEqual(calls.map((c) => c.command), ['save_settings', 'start_sync']);
      // The folder goes over exactly as typed; the native side trims it.
      assert.equal(calls[0].args.input.game_dir, '  D:\\Taldrenor  ');
      assert.deepEqual(calls[1].args, { verify: false });
    } finally {
      await l.close();
    }
  });

  const fallbacks = [
    {
      name: 'empty option lists send 1024 × 768 and no FPS limit',
      settings: baseSettings({ resolutions: [], fps_limits: [] }),
      sent: { width: 1024, height: 768, fps_limit: 0 },
    },
    {
      name: 'a stored resolution outside the list leaves no choice and sends 1024 × 768',
      settings: baseSettings({ display: { ...baseSettings().display, width: 1366, height: 768, fps_limit: 30 } }),
      sent: { width: 1024, height: 768, fps_limit: 0 },
    },
  ];
  for (const c of fallbacks) {
    test(c.name, async () => {
      const l = await launcher.open({ settings: c.settings });
      try {
        await l.page.click('#open-settings');
        await l.clearCalls();
        await l.page.click('button[type=submit]');
        await l.settle();
        const [save] = await l.callsOf('save_settings');
        const { width, height, fps_limit } = save.args.input.display;
        assert.deepEqual({ width, height, fps_limit }, c.sent);
      } finally {
        await l.close();
      }
    });
  }

  test('a refused save shows why under the form and keeps the screen open', async () => {
    const l = await launcher.open();
    try {
      await l.page.click('#open-settings');
      for (const [error, text] of [
        [{ code: 'invalid', detail: 'game folder must be absolute' }, 'Revisá los datos.'],
        [{ code: 'busy', detail: 'updating' }, 'Esperá a que termine la actualización.'],
        ['invalid args `input` for command `save_settings`', 'No se pudo actualizar.'],
      ]) {
        await l.respond('save_settings', { error });
        await l.clearCalls();
        await l.page.click('button[type=submit]');
        await l.settle();
        const form = await readForm(l.page);
        assert.equal(form.error, text);
        assert.equal(form.settingsHidden, false);
        assert.deepEqual(await l.commands(), ['save_settings']);
      }
      // Reopening clears the message.
      await l.page.click('#back');
      await l.page.click('#open-settings');
      assert.equal((await readForm(l.page)).error, '');
    } finally {
      await l.close();
    }
  });

  test('Browse opens the picker at the typed folder and takes a chosen folder only', async () => {
    const l = await launcher.open({ pickFolder: null });
    try {
      await l.page.click('#open-settings');
      await l.page.fill('#cfg-dir', 'E:\\Start');
      await l.page.click('#pick-dir');
      await l.settle();
      assert.deepEqual(await l.callsOf('pickFolder'), [{ command: 'pickFolder', args: { start: 'E:\\Start' } }]);
      assert.equal((await readForm(l.page)).dir, 'E:\\Start');

      await l.page.evaluate(() => {
        window.__mock.pickFolder = 'F:\\Chosen';
      });
      await l.page.click('#pick-dir');
      await l.settle();
      assert.equal((await readForm(l.page)).dir, 'F:\\Chosen');
    } finally {
      await l.close();
    }
  });

  test('Escape closes the settings screen and does nothing on the main screen', async () => {
    const l = await launcher.open();
    try {
      await l.clearCalls();
      await l.page.keyboard.press('Escape');
      let form = await readForm(l.page);
      assert.deepEqual([form.mainHidden, form.settingsHidden, form.dockHidden], [false, true, false]);
      await l.page.click('#open-settings');
      await l.page.keyboard.press('Escape');
      form = await readForm(l.page);
      assert.deepEqual([form.mainHidden, form.settingsHidden, form.dockHidden], [false, true, false]);
      assert.deepEqual(await l.calls(), []);
    } finally {
      await l.close();
    }
  });
});
