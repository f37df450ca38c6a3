// Drives the shell from inside the page and reports through the test-only command
// e2e_print, which writes "PAGE <text>" lines to the launcher's standard output.
const shell = window.__orvane;
const print = (text) => shell.invoke('e2e_print', { text });
const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function full() {
  await print('loaded');
  const calls = {
    unknown: () => shell.invoke('no_such_command', {}),
    notObject: () => shell.invoke('set_lang', 'en'),
    missing: () => shell.invoke('set_lang', {}),
    wrongType: () => shell.invoke('set_lang', { lang: 5 }),
    badLang: () => shell.invoke('set_lang', { lang: 'fr' }),
    lang: () => shell.invoke('set_lang', { lang: 'en', extra: [1, 2] }),
    notSite: () => shell.invoke('open_site', { url: 'http://127.0.0.1:27003.example/x' }),
  };
  for (const [name, call] of Object.entries(calls)) {
    await print(`${name} ${JSON.stringify(await settle(call()))}`);
  }
  const received = new Promise((resolve) => shell.listen('sync', resolve));
  await shell.invoke('e2e_emit', {});
  await print(`event ${JSON.stringify(await received)}`);

  // Leaving the page's origin is refused, in this window and in new ones.
  const opened = window.open('http://127.0.0.1:9/');
  location.href = 'http://127.0.0.1:9/';
  await sleep(300);
  await print(`stayed ${location.href} ${opened === null}`);

  // Long enough for the test to see that the window is still hidden.
  await sleep(700);
  await shell.window.show();
  await print('shown');
  await sleep(500);
  location.href = '/no/such/page';
}

async function crash() {
  await shell.window.show();
  await print('shown');
  await print(`worker ${JSON.stringify(await settle(shell.invoke('e2e_fault_async', {})))}`);
  await shell.invoke('e2e_fault', {});
}

document.getElementById('pick').addEventListener('click', async () => {
  const picked = await settle(shell.pickFolder('/tmp'));
  await print(`picked ${JSON.stringify(picked)}`);
});

async function main() {
  if (location.pathname !== '/') {
    await print(`path ${location.pathname} ${document.getElementById('bar') !== null}`);
    await shell.window.close();
    return;
  }
  const scenario = await shell.invoke('e2e_scenario', {});
  if (scenario === 'full') {
    await full();
  } else if (scenario === 'crash') {
    await crash();
  } else {
    await shell.window.show();
    await print('shown');
  }
}

main().catch((err) => print(`failed ${JSON.stringify(err)} ${err && err.stack}`));
