// The stand-in for the native shell's `window.__orvane`, installed before the
// page's script runs. It answers commands from a table the test controls,
// records every call in order, and lets the test emit "sync" and "predownload"
// records.
//
// This function is serialised into the page by Playwright, so it must not use
// anything from its surrounding module.
export function installMockShell(config) {
  const calls = [];
  const syncHandlers = [];
  const aheadHandlers = [];
  const responses = Object.assign({}, config.responses);
  const mock = {
    calls,
    responses,
    settings: config.settings,
    pickFolder: config.pickFolder === undefined ? null : config.pickFolder,
    violations: [],
    /** What the page showed at the moment it asked for the window to be shown. */
    atShow: null,
    emit(record) {
      for (const handler of syncHandlers.slice()) handler(record);
    },
    emitAhead(record) {
      for (const handler of aheadHandlers.slice()) handler(record);
    },
    subscribers: () => syncHandlers.length,
  };
  window.__mock = mock;
  document.addEventListener('securitypolicyviolation', (e) => {
    mock.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  const record = (command, args) => {
    calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
  };

  // Answers arrive asynchronously, as over the real bridge, but on the
  // microtask queue so that a faked clock in a test does not hold them up.
  const answer = (command, args) => {
    const configured = responses[command];
    if (configured && 'pending' in configured) return new Promise(() => {});
    if (configured && 'error' in configured) return Promise.reject(configured.error);
    if (configured && 'result' in configured) return Promise.resolve(configured.result);
    switch (command) {
      case 'get_settings':
        return Promise.resolve(mock.settings);
      case 'save_settings': {
        // Stores what it was given, as the native side does for valid input.
        mock.settings = Object.assign({}, mock.settings, {
          game_dir: args.input.game_dir,
          display: args.input.display,
        }, 'download_limit' in args.input ? { download_limit: args.input.download_limit } : {});
        return Promise.resolve(mock.settings);
      }
      case 'server_status':
        return Promise.resolve({ online: true, ms: 37 });
      case 'news':
        return Promise.resolve([]);
      default:
        return Promise.resolve(null);
    }
  };

  window.__orvane = {
    invoke(command, args) {
      record(command, args);
      return answer(command, args);
    },
    listen(event, handler) {
      record('listen', { event });
      const handlers = event === 'sync' ? syncHandlers : event === 'predownload' ? aheadHandlers : [];
      handlers.push(handler);
      return Promise.resolve(() => {
        const i = handlers.indexOf(handler);
        if (i >= 0) handlers.splice(i, 1);
      });
    },
    window: {
      show() {
        record('show');
        mock.atShow = {
          lang: document.documentElement.lang,
          verifyText: document.getElementById('verify')?.textContent ?? null,
          subscribers: syncHandlers.length,
        };
        return Promise.resolve();
      },
      minimize() {
        record('minimize');
        return Promise.resolve();
      },
      close() {
        record('close');
        return Promise.resolve();
      },
    },
    pickFolder(start) {
      record('pickFolder', { start });
      return Promise.resolve(mock.pickFolder);
    },
  };
}
