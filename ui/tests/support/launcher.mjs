// Shared set-up for the page tests: Debian's Chromium through playwright-core,
// the built page served on 127.0.0.1, and a mock native shell.
import fs from 'node:fs';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { installMockShell } from './mock-shell.mjs';
import { DIST, serveDist } from './server.mjs';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

export function baseSettings(overrides = {}) {
  return {
    game_dir: 'C:\\Games\\Taldrenor',
    lang: 'es',
    display: {
      mode: 'windowed',
      width: 1280,
      height: 960,
      stretch: true,
      fps_limit: 144,
      vsync: false,
      capture_mouse: false,
    },
    resolutions: [
      [800, 600],
      [1024, 768],
      [1280, 960],
      [1440, 1080],
      [1920, 1440],
    ],
    fps_limits: [60, 100, 144, 240, 0],
    launcher_version: '1.1.0',
    ...overrides,
  };
}

/** A progress record as the native side sends it; every member present. */
export function progress(fields = {}) {
  return {
    phase: 'checking',
    done_bytes: 0,
    total_bytes: 0,
    done_files: 0,
    total_files: 0,
    bytes_per_sec: 0,
    file: '',
    installed: null,
    available: null,
    can_play: false,
    error: null,
    ...fields,
  };
}

/**
 * Starts one server and one browser for the test file that calls it, and
 * closes both after the file's tests. Returns an object whose `open` starts
 * the launcher page in a fresh browser context.
 */
export function useLauncher() {
  const env = {};
  before(async () => {
    if (!fs.existsSync(`${DIST}/index.html`)) throw new Error('dist/ is missing: run `npm run build` first');
    env.server = await serveDist();
    // Playwright gives every launch a fresh temporary profile (--user-data-dir).
    env.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });

  env.open = async ({ settings = baseSettings(), responses = {}, pickFolder, clock = false, waitForStart = true } = {}) => {
    const context = await env.browser.newContext({ viewport: { width: 960, height: 600 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(`console: ${msg.text()}`);
    });
    if (clock) await page.clock.install();
    await page.addInitScript(installMockShell, { settings, responses, pickFolder });
    await page.goto(`${env.server.url}/`);

    const launcher = {
      page,
      errors,
      calls: () => page.evaluate(() => window.__mock.calls),
      commands: async () => (await launcher.calls()).map((c) => c.command),
      callsOf: async (command) => (await launcher.calls()).filter((c) => c.command === command),
      clearCalls: () => page.evaluate(() => window.__mock.calls.splice(0)),
      emit: (record) => page.evaluate((r) => window.__mock.emit(r), record),
      respond: (command, response) =>
        page.evaluate(([c, r]) => {
          window.__mock.responses[c] = r;
        }, [command, response]),
      /** Lets every pending answer and the work it triggers run to the end. */
      settle: () => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0))),
      text: (selector) => page.locator(selector).evaluate((el) => el.textContent),
      close: () => context.close(),
    };
    if (waitForStart) {
      await page.waitForFunction(() => window.__mock.calls.some((c) => c.command === 'news'));
      if (!clock) await launcher.settle();
    }
    return launcher;
  };
  return env;
}
