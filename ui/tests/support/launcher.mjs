// Shared set-up for the page tests: Debian's Chromium through playwright-core,
// the built page served on 127.0.0.1, and a mock native shell.
import fs from 'node:fs';
import { after, before } from 'node:test';
import { baseSettings, launchChromium } from './fixtures.mjs';
import { installMockShell } from './mock-shell.mjs';
import { DIST, serveDist } from './server.mjs';

export { baseSettings, progress } from './fixtures.mjs';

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
    env.browser = await launchChromium();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });

  env.open = async ({ settings = baseSettings(), responses = {}, pickFolder, clock = false, waitForStart = true, timezoneId } = {}) => {
    const context = await env.browser.newContext({ viewport: { width: 960, height: 600 }, timezoneId });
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
      emitAhead: (record) => page.evaluate((r) => window.__mock.emitAhead(r), record),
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
