// Renders the launcher page in its main states and both languages into
// docs/screenshots/, using the built page and the same mock shell as the
// tests. Run with `npm run screenshots` (which builds first).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { baseSettings, launchChromium, progress } from '../tests/support/fixtures.mjs';
import { installMockShell } from '../tests/support/mock-shell.mjs';
import { serveDist } from '../tests/support/server.mjs';

const OUT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs/screenshots');
const MiB = 1048576;
const SITE = 'https://orvane.example';

const news = {
  es: [
    {
      date: '14 DE MARZO',
      title: 'La Marca de Vorsgard abre sus puertas',
      summary: 'Tras tres inviernos de asedio, los pasos del norte vuelven a estar abiertos. Nuevas rutas, nuevos peligros y una recompensa para quien traiga de vuelta el estandarte perdido.',
      url: `${SITE}/es/noticias/vorsgard`,
    },
    { date: '10 DE MARZO', title: 'Mantenimiento del jueves de 6:00 a 8:00', summary: '', url: `${SITE}/es/noticias/mantenimiento` },
    { date: '02 DE MARZO', title: 'Torneo de la Ceniza: inscripciones abiertas', summary: '', url: '' },
  ],
  en: [
    {
      date: 'MARCH 14',
      title: 'The March of Vorsgard opens its gates',
      summary: 'After three winters of siege the northern passes are open again. New roads, new dangers, and a reward for whoever brings home the lost standard.',
      url: `${SITE}/en/news/vorsgard`,
    },
    { date: 'MARCH 10', title: 'Thursday maintenance, 6:00 to 8:00', summary: '', url: `${SITE}/en/news/maintenance` },
    { date: 'MARCH 2', title: 'Tournament of Ash: sign-ups are open', summary: '', url: '' },
  ],
};

const versions = { installed: '1.4.1', available: '1.4.2' };

/** What the pre-download reports, for the states that show one. */
const ahead = {
  predownload: {
    state: 'downloading',
    version: '1.5.0',
    serial: 150,
    available_at: '2026-12-20T13:00:00Z',
    done_bytes: 844.8 * MiB,
    total_bytes: 1920 * MiB,
    done_files: 61,
    total_files: 203,
    bytes_per_sec: 7.2 * MiB,
    paused: false,
    error: null,
  },
};

const states = {
  ready: progress({ phase: 'ready', done_files: 2481, total_files: 2481, can_play: true, installed: '1.4.2', available: '1.4.2' }),
  downloading: progress({
    phase: 'downloading',
    done_bytes: 612.4 * MiB,
    total_bytes: 1480 * MiB,
    done_files: 128,
    total_files: 311,
    bytes_per_sec: 11.6 * MiB,
    file: 'data/world/vorsgard/terrain_north_03.pak',
    ...versions,
  }),
  paused: progress({
    phase: 'downloading',
    done_bytes: 612.4 * MiB,
    total_bytes: 1480 * MiB,
    done_files: 128,
    total_files: 311,
    bytes_per_sec: 0,
    paused: true,
    file: 'data/world/vorsgard/terrain_north_03.pak',
    ...versions,
  }),
  offline: progress({ phase: 'offline', can_play: true, installed: '1.4.1', error: { code: 'offline', detail: 'no mirror answered' } }),
  error: progress({ phase: 'error', done_bytes: 402 * MiB, total_bytes: 1480 * MiB, ...versions, error: { code: 'disk_full', detail: 'There is not enough space on the disk. (os error 112)' } }),
  predownload: progress({ phase: 'ready', done_files: 2481, total_files: 2481, can_play: true, installed: '1.4.2', available: '1.4.2' }),
  expired: progress({ phase: 'error', can_play: true, installed: '1.4.1', error: { code: 'expired', detail: 'the release information is out of date: it was valid until 2026-12-20T13:00:00Z', at: '2026-12-20T13:00:00Z' } }),
};

async function shoot(browser, server, { lang, state, settingsScreen = false, file }) {
  const context = await browser.newContext({ viewport: { width: 960, height: 600 }, timezoneId: 'America/Argentina/Buenos_Aires' });
  const page = await context.newPage();
  const offline = state === 'offline';
  await page.addInitScript(installMockShell, {
    settings: baseSettings({ lang }),
    responses: {
      news: { result: offline ? [] : news[lang] },
      server_status: { result: offline ? { online: false, ms: null } : { online: true, ms: 42 } },
    },
  });
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === 'news'));
  await page.evaluate((record) => window.__mock.emit(record), states[state]);
  if (ahead[state]) await page.evaluate((record) => window.__mock.emitAhead(record), ahead[state]);
  if (settingsScreen) {
    await page.click('#open-settings');
    await page.selectOption('#cfg-mode', 'fullscreen');
    await page.click('label.check:has(#cfg-mouse)');
  }
  await page.evaluate(async () => {
    await document.fonts.ready;
    await Promise.all([...document.images].map((img) => img.decode().catch(() => {})));
  });
  // Let the bar's width transition finish before the picture is taken.
  await page.waitForTimeout(300);
  await page.mouse.move(959, 599);
  await page.screenshot({ path: path.join(OUT, file), animations: 'disabled' });
  await context.close();
}

fs.mkdirSync(OUT, { recursive: true });
const server = await serveDist();
const browser = await launchChromium();
try {
  for (const lang of ['es', 'en']) {
    for (const state of Object.keys(states)) {
      const file = `main-${state}-${lang}.png`;
      await shoot(browser, server, { lang, state, file });
      console.log(`docs/screenshots/${file}`);
    }
    const file = `settings-${lang}.png`;
    await shoot(browser, server, { lang, state: 'ready', settingsScreen: true, file });
    console.log(`docs/screenshots/${file}`);
  }
} finally {
  await browser.close();
  await server.close();
}
