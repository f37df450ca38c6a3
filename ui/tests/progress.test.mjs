import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { progress, useLauncher } from './support/launcher.mjs';

const launcher = useLauncher();

/** Everything the dock shows for the last record, in one comparable object. */
function readDock(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      status: $('status').textContent,
      bad: $('status').classList.contains('bad'),
      percent: $('percent').textContent,
      // The style sheet normalises 37.50% to 37.5%, so compare the number.
      width: parseFloat($('fill').style.width),
      done: $('fill').classList.contains('done'),
      valuenow: $('track').getAttribute('aria-valuenow'),
      file: $('file').textContent,
      amount: $('amount').textContent,
      play: $('play').textContent,
      playDisabled: $('play').disabled,
      ready: $('play').classList.contains('ready'),
      verifyDisabled: $('verify').disabled,
    };
  });
}

const MiB = 1048576;

// One row per line of the render table, plus the edges that matter.
const cases = [
  {
    name: 'checking',
    record: progress({ phase: 'checking' }),
    dock: { status: 'Buscando actualizaciones…', bad: false, percent: '0%', width: 0, done: false, valuenow: '0', file: '', amount: '', play: 'Jugar', playDisabled: true, ready: false, verifyDisabled: true },
  },
  {
    name: 'downloading with total and rate',
    record: progress({ phase: 'downloading', done_bytes: 93.75 * MiB, total_bytes: 250 * MiB, bytes_per_sec: 4.5 * MiB, done_files: 3, total_files: 9, file: 'data/maps/vorsgard.pak' }),
    dock: { status: 'Descargando actualización…', bad: false, percent: '37%', width: 37.5, done: false, valuenow: '37', file: 'data/maps/vorsgard.pak', amount: '93.8 / 250.0 MB · 4.5 MB/s · quedan unos 35 s', play: 'Jugar', playDisabled: true, ready: false, verifyDisabled: true },
  },
  {
    name: 'downloading without total or rate',
    record: progress({ phase: 'downloading', done_bytes: 1572864, total_bytes: 0, bytes_per_sec: 0, file: 'game.exe' }),
    dock: { status: 'Descargando actualización…', bad: false, percent: '0%', width: 0, done: false, valuenow: '0', file: 'game.exe', amount: '1.5 / 0.0 MB', play: 'Jugar', playDisabled: true, ready: false, verifyDisabled: true },
  },
  {
    name: 'self_update counts bytes like a download',
    record: progress({ phase: 'self_update', done_bytes: 2 * MiB, total_bytes: 8 * MiB, file: 'launcher.exe' }),
    dock: { status: 'Actualizando el launcher…', bad: false, percent: '25%', width: 25, done: false, valuenow: '25', file: 'launcher.exe', amount: '2.0 / 8.0 MB', play: 'Jugar', playDisabled: true, ready: false, verifyDisabled: true },
  },
  {
    name: 'scanning shows the whole part of the fraction, never rounded up',
    record: progress({ phase: 'scanning', done_files: 9999, total_files: 10000, file: 'ignored.pak' }),
    dock: { status: 'Revisando archivos…', bad: false, percent: '99%', width: 99.99, done: false, valuenow: '99', file: '9999 de 10000 archivos', amount: '', play: 'Jugar', playDisabled: true, ready: false, verifyDisabled: true },
  },
  {
    name: 'verifying with no files yet',
    record: progress({ phase: 'verifying', done_files: 0, total_files: 0 }),
    dock: { status: 'Verificando todos los archivos…', bad: false, percent: '0%', width: 0, done: false, valuenow: '0', file: '0 de 0 archivos', amount: '', play: 'Jugar', playDisabled: true, ready: false, verifyDisabled: true },
  },
  {
    name: 'ready',
    record: progress({ phase: 'ready', done_files: 5, total_files: 9, can_play: true, installed: '1.4.2', available: '1.4.2' }),
    dock: { status: 'Todo listo. ¡A jugar!', bad: false, percent: '100%', width: 100, done: true, valuenow: '100', file: 'Todos los archivos verificados', amount: '', play: 'Jugar', playDisabled: false, ready: true, verifyDisabled: false },
  },
  {
    name: 'offline with a playable installation',
    record: progress({ phase: 'offline', can_play: true, installed: '1.4.1', error: { code: 'offline', detail: 'no mirror answered: x' } }),
    dock: { status: 'Sin conexión con el servidor de actualizaciones: podés jugar con tu versión.', bad: false, percent: '', width: 0, done: false, valuenow: '0', file: '', amount: '', play: 'Jugar', playDisabled: false, ready: true, verifyDisabled: false },
  },
  {
    name: 'offline without a playable installation',
    record: progress({ phase: 'offline', can_play: false, error: { code: 'offline', detail: 'no mirror answered: x' } }),
    dock: { status: 'No hay conexión con el servidor de actualizaciones.', bad: true, percent: '', width: 0, done: false, valuenow: '0', file: '', amount: '', play: 'Reintentar', playDisabled: false, ready: false, verifyDisabled: false },
  },
  {
    name: 'error with a known code',
    record: progress({ phase: 'error', done_bytes: 5 * MiB, total_bytes: 10 * MiB, file: 'x.pak', error: { code: 'disk_full', detail: 'No space left on device (os error 112)' } }),
    dock: { status: 'No hay espacio en el disco.', bad: true, percent: '', width: 0, done: false, valuenow: '0', file: '', amount: '', play: 'Reintentar', playDisabled: false, ready: false, verifyDisabled: false },
  },
  {
    name: 'error with a code the table lacks',
    record: progress({ phase: 'error', error: { code: 'constructor', detail: '?' } }),
    dock: { status: 'No se pudo actualizar.', bad: true, percent: '', width: 0, done: false, valuenow: '0', file: '', amount: '', play: 'Reintentar', playDisabled: false, ready: false, verifyDisabled: false },
  },
  {
    name: 'error without an error record',
    record: progress({ phase: 'error', error: null }),
    dock: { status: 'No se pudo actualizar.', bad: true, percent: '', width: 0, done: false, valuenow: '0', file: '', amount: '', play: 'Reintentar', playDisabled: false, ready: false, verifyDisabled: false },
  },
];

// The errors about time name a moment: the page shows it in the player's language
// and time zone (here Buenos Aires, three hours behind UTC), and leaves Play to the
// record: stale release information never takes the installed game away.
describe('errors that name a moment', () => {
  let l;
  before(async () => {
    l = await launcher.open({ timezoneId: 'America/Argentina/Buenos_Aires' });
  });
  after(async () => {
    await l.close();
  });

  const expired = { code: 'expired', detail: 'the release information is out of date: it was valid until 2030-03-15T17:46:40Z', at: '2030-03-15T17:46:40Z' };
  const clock = { code: 'clock', detail: "the computer's clock is wrong: it reads 2001-09-09T01:46:40Z", at: '2001-09-09T01:46:40Z' };
  const rows = [
    { lang: 'es', error: expired, starts: 'Los datos de versión vencieron el ', parts: ['15', '2030', '14:46'], utc: '17:46' },
    { lang: 'en', error: expired, starts: 'The release information expired on ', parts: ['15', '2030', '2:46'], utc: '5:46' },
    { lang: 'es', error: clock, starts: 'El reloj de la PC está mal: marca ', parts: ['8', '2001', '22:46'], utc: '01:46' },
    { lang: 'en', error: clock, starts: "Your computer's clock is wrong: it says ", parts: ['8', '2001', '10:46'], utc: '1:46' },
  ];
  for (const row of rows) {
    test(`${row.error.code} in ${row.lang}`, async () => {
      await l.page.click(`[data-lang="${row.lang}"]`);
      await l.emit(progress({ phase: 'error', can_play: true, installed: '1.4.1', error: row.error }));
      const dock = await readDock(l.page);
      assert.ok(dock.status.startsWith(row.starts), dock.status);
      for (const part of row.parts) assert.ok(dock.status.includes(part), `${part} in ${dock.status}`);
      assert.ok(!dock.status.includes(row.utc), `UTC time ${row.utc} shown in ${dock.status}`);
      assert.equal(dock.bad, true);
      assert.equal(dock.play, row.lang === 'es' ? 'Jugar' : 'Play');
      assert.equal(dock.playDisabled, false);
      assert.equal(dock.ready, true);
    });
  }

  test('without a moment it can read, the sentence stands without one', async () => {
    await l.page.click('[data-lang="en"]');
    for (const at of [undefined, 'yesterday', '2030-03-15 17:46:40', '2030-13-45T99:00:00Z']) {
      await l.emit(progress({ phase: 'error', can_play: false, error: { ...expired, at } }));
      const dock = await readDock(l.page);
      assert.equal(dock.status, "The release information has expired. Check your computer's clock.", String(at));
      assert.equal(dock.play, 'Retry');
    }
  });
});

// While game files download, the player may pause; the dock then says so, shows no
// rate and no time left, and offers to resume.
describe('pause and the time left', () => {
  let l;
  before(async () => {
    l = await launcher.open();
  });
  after(async () => {
    await l.close();
  });

  const pauseButton = () =>
    l.page.evaluate(() => {
      const b = document.getElementById('pause');
      return { hidden: b.hidden, text: b.textContent, pressed: b.getAttribute('aria-pressed') };
    });
  const downloading = (fields = {}) =>
    progress({ phase: 'downloading', done_bytes: 100 * MiB, total_bytes: 400 * MiB, bytes_per_sec: 2 * MiB, file: 'data/a.pak', ...fields });

  test('Pause while downloading, Resume while paused, each one command', async () => {
    await l.emit(downloading());
    assert.deepEqual(await pauseButton(), { hidden: false, text: 'Pausar', pressed: 'false' });
    await l.clearCalls();
    await l.page.click('#pause');
    await l.settle();
    assert.deepEqual(await l.commands(), ['pause_sync']);

    await l.emit(downloading({ paused: true, bytes_per_sec: 0 }));
    const dock = await readDock(l.page);
    assert.equal(dock.status, 'Descarga en pausa');
    assert.equal(dock.amount, '100.0 / 400.0 MB');
    assert.equal(dock.percent, '25%');
    assert.deepEqual(await pauseButton(), { hidden: false, text: 'Reanudar', pressed: 'true' });
    await l.clearCalls();
    await l.page.click('#pause');
    await l.settle();
    assert.deepEqual(await l.commands(), ['resume_sync']);

    await l.page.click('[data-lang="en"]');
    assert.deepEqual(await pauseButton(), { hidden: false, text: 'Resume', pressed: 'true' });
    assert.equal((await readDock(l.page)).status, 'Download paused');
    await l.page.click('[data-lang="es"]');
  });

  test('no pause while files are checked or placed, for the launcher, or after the run', async () => {
    for (const record of [
      progress({ phase: 'checking' }),
      progress({ phase: 'scanning', done_files: 3, total_files: 9 }),
      progress({ phase: 'self_update', done_bytes: MiB, total_bytes: 8 * MiB }),
      progress({ phase: 'ready', can_play: true }),
      progress({ phase: 'error', error: { code: 'network', detail: 'x' } }),
    ]) {
      await l.emit(record);
      assert.equal((await pauseButton()).hidden, true, record.phase);
    }
  });

  test('the time left reads as players read it, in both languages', async () => {
    const rows = [
      // bytes left, rate, Spanish, English
      [59 * MiB, MiB, 'quedan unos 59 s', 'about 59 s left'],
      [0.5 * MiB, MiB, 'quedan unos 1 s', 'about 1 s left'],
      [90 * MiB, MiB, 'quedan unos 2 min', 'about 2 min left'],
      [3569 * MiB, MiB, 'quedan unos 59 min', 'about 59 min left'],
      [3599 * MiB, MiB, 'quedan unas 1 h 0 min', 'about 1 h 0 min left'],
      [(2 * 3600 + 5 * 60) * MiB, MiB, 'quedan unas 2 h 5 min', 'about 2 h 5 min left'],
    ];
    for (const [left, rate, es, en] of rows) {
      const record = progress({ phase: 'downloading', done_bytes: 0, total_bytes: left, bytes_per_sec: rate });
      await l.page.click('[data-lang="es"]');
      await l.emit(record);
      assert.ok((await readDock(l.page)).amount.endsWith(` · ${es}`), `${left}: ${(await readDock(l.page)).amount}`);
      await l.page.click('[data-lang="en"]');
      assert.ok((await readDock(l.page)).amount.endsWith(` · ${en}`), `${left}: ${(await readDock(l.page)).amount}`);
    }
    // Not yet known: no rate, or nothing left.
    await l.emit(progress({ phase: 'downloading', done_bytes: MiB, total_bytes: 9 * MiB, bytes_per_sec: 0 }));
    assert.equal((await readDock(l.page)).amount, '1.0 / 9.0 MB');
    await l.emit(progress({ phase: 'downloading', done_bytes: 9 * MiB, total_bytes: 9 * MiB, bytes_per_sec: MiB }));
    assert.equal((await readDock(l.page)).amount, '9.0 / 9.0 MB · 1.0 MB/s');
    await l.page.click('[data-lang="es"]');
  });
});

describe('the next release, fetched ahead', () => {
  let l;
  before(async () => {
    l = await launcher.open({ timezoneId: 'America/Argentina/Buenos_Aires' });
  });
  after(async () => {
    await l.close();
  });

  const ahead = (fields = {}) => ({
    state: 'downloading',
    version: '1.4.0',
    serial: 14,
    available_at: '2026-12-20T13:00:00Z',
    done_bytes: 45 * MiB,
    total_bytes: 100 * MiB,
    done_files: 3,
    total_files: 9,
    bytes_per_sec: 2 * MiB,
    paused: false,
    error: null,
    ...fields,
  });
  const pauseHidden = () => l.page.evaluate(() => document.getElementById('pause').hidden);

  test('under a ready game, with Play on, in both languages and the player\'s time zone', async () => {
    await l.emit(progress({ phase: 'ready', can_play: true, installed: '1.3.0', available: '1.3.0' }));
    await l.emitAhead(ahead());
    let dock = await readDock(l.page);
    assert.equal(dock.status, 'Todo listo. ¡A jugar!');
    assert.equal(dock.file, 'Predescarga de la versión 1.4.0: 45% · disponible el 20 dic 2026, 10:00');
    assert.equal(dock.amount, '2.0 MB/s · quedan unos 28 s');
    assert.equal(dock.playDisabled, false);
    assert.equal(dock.ready, true);
    assert.equal(await pauseHidden(), false);

    await l.page.click('[data-lang="en"]');
    dock = await readDock(l.page);
    assert.equal(dock.file, 'Pre-download of version 1.4.0: 45% · available Dec 20, 2026, 10:00 AM');
    assert.equal(dock.amount, '2.0 MB/s · about 28 s left');

    await l.clearCalls();
    await l.page.click('#pause');
    await l.settle();
    assert.deepEqual(await l.commands(), ['pause_sync']);
    await l.emitAhead(ahead({ paused: true, bytes_per_sec: 0 }));
    dock = await readDock(l.page);
    assert.equal(dock.file, 'Pre-download of version 1.4.0 paused: 45% · available Dec 20, 2026, 10:00 AM');
    assert.equal(dock.amount, '');
    assert.equal(dock.status, 'All set. Play!', 'the game, not the pre-download, is what is ready');
    await l.clearCalls();
    await l.page.click('#pause');
    await l.settle();
    assert.deepEqual(await l.commands(), ['resume_sync']);

    await l.emitAhead(ahead({ state: 'ready', done_bytes: 100 * MiB, available_at: null }));
    dock = await readDock(l.page);
    assert.equal(dock.file, 'Version 1.4.0 pre-downloaded');
    assert.equal(await pauseHidden(), true);
    await l.emitAhead(ahead({ state: 'error', error: { code: 'disk_full', detail: '9 bytes needed, 1 bytes free' } }));
    assert.match((await readDock(l.page)).file, /^Pre-download of version 1\.4\.0 stopped: /);
    // A next manifest that could not be fetched or was refused names no release.
    await l.emitAhead(ahead({ state: 'error', version: '', serial: 0, available_at: null, error: { code: 'offline', detail: 'HTTP 503 Service Unavailable' } }));
    assert.match((await readDock(l.page)).file, /^Pre-download of the next version stopped: /);
    await l.page.click('[data-lang="es"]');
  });

  test('a new run puts the run back in its place', async () => {
    await l.emit(progress({ phase: 'ready', can_play: true }));
    await l.emitAhead(ahead());
    await l.emit(progress({ phase: 'checking' }));
    assert.equal((await readDock(l.page)).file, '');
    await l.emit(progress({ phase: 'ready', can_play: true }));
    assert.equal((await readDock(l.page)).file, 'Todos los archivos verificados', 'no stale line after the run');
  });
});

describe('rendering progress records', () => {
  let l;
  before(async () => {
    l = await launcher.open();
  });
  after(async () => {
    await l.close();
  });

  for (const c of cases) {
    test(c.name, async () => {
      await l.emit(c.record);
      assert.deepEqual(await readDock(l.page), c.dock);
    });
  }

  test('version labels follow the records and keep their value when a record carries none', async () => {
    await l.emit(progress({ phase: 'checking', installed: '1.3.0', available: '1.4.0' }));
    assert.deepEqual([await l.text('#ver-installed'), await l.text('#ver-available')], ['v1.3.0', 'v1.4.0']);
    await l.emit(progress({ phase: 'scanning', installed: null, available: '' }));
    assert.deepEqual([await l.text('#ver-installed'), await l.text('#ver-available')], ['v1.3.0', 'v1.4.0']);
  });

  test('the bar never runs past its ends when counters disagree', async () => {
    await l.emit(progress({ phase: 'downloading', done_bytes: 12 * MiB, total_bytes: 10 * MiB }));
    assert.equal((await readDock(l.page)).width, 100);
  });
});

describe('Play, Retry and Verify', () => {
  let l;
  beforeEach(async () => {
    await l?.close();
    l = await launcher.open();
    await l.clearCalls();
  });
  after(async () => {
    await l?.close();
  });

  test('Play after a ready run starts the game and nothing else', async () => {
    await l.emit(progress({ phase: 'ready', can_play: true }));
    await l.page.click('#play');
    await l.settle();
    assert.deepEqual(await l.calls(), [{ command: 'play', args: {} }]);
  });

  test('Retry after a failed run starts a new run without full verification', async () => {
    await l.emit(progress({ phase: 'error', error: { code: 'network', detail: 'x' } }));
    await l.page.click('#play');
    await l.settle();
    assert.deepEqual(await l.calls(), [{ command: 'start_sync', args: { verify: false } }]);
  });

  test('a refused play shows its reason in the status line and leaves the rest of the dock', async () => {
    await l.emit(progress({ phase: 'ready', can_play: true }));
    for (const [error, text] of [
      [{ code: 'game_running', detail: 'x' }, 'Cerrá el juego para poder actualizarlo.'],
      ['play: the bridge could not deliver the call', 'No se pudo actualizar.'],
    ]) {
      await l.respond('play', { error });
      await l.page.click('#play');
      await l.settle();
      const dock = await readDock(l.page);
      assert.equal(dock.status, text);
      assert.equal(dock.percent, '100%');
      assert.equal(dock.play, 'Jugar');
    }
  });

  test('Verify asks for a full verification', async () => {
    await l.emit(progress({ phase: 'ready', can_play: true }));
    await l.page.click('#verify');
    await l.settle();
    assert.deepEqual(await l.calls(), [{ command: 'start_sync', args: { verify: true } }]);
  });

  test('a refused run shows as a failed run on top of the last record; "busy" changes nothing', async () => {
    await l.emit(progress({ phase: 'ready', can_play: true, installed: '1.4.2' }));
    await l.respond('start_sync', { error: { code: 'busy', detail: 'already updating' } });
    await l.page.click('#verify');
    await l.settle();
    assert.equal((await readDock(l.page)).status, 'Todo listo. ¡A jugar!');

    await l.respond('start_sync', { error: { code: 'denied', detail: 'Access is denied. (os error 5)' } });
    await l.page.click('#verify');
    await l.settle();
    const dock = await readDock(l.page);
    assert.deepEqual(
      { status: dock.status, bad: dock.bad, play: dock.play, ready: dock.ready, playDisabled: dock.playDisabled },
      { status: 'No hay permiso para escribir en la carpeta del juego.', bad: true, play: 'Reintentar', ready: false, playDisabled: false },
    );
    assert.equal(await l.text('#ver-installed'), 'v1.4.2');
  });
});
