// The page's behaviour: texts, the dock's progress display, the settings
// screen, the news slots and the server panel. All native calls go through
// ./native; all texts come from ./texts.

import * as native from './native';
import type { NewsItem, PredownloadRecord, Progress, SettingsView, UpdateError } from './native';
import { fill, groupEntry, isLang, plainText, tables, type Lang, type TextTable } from './texts';

const SERVER_POLL_MS = 30_000;
const FINAL_PHASES = new Set(['ready', 'offline', 'error']);

let currentLang: Lang = 'es';
let texts: TextTable = tables.es;
let settings: SettingsView | null = null;
let lastProgress: Progress | null = null;
/** The last record of the next release's pre-download, until a new run starts. */
let lastAhead: PredownloadRecord | null = null;
let retryMode = false;
let newsItems: NewsItem[] = [];

function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`the page has no #${id}`);
  return el as T;
}

const ui = {
  play: () => byId<HTMLButtonElement>('play'),
  verify: () => byId<HTMLButtonElement>('verify'),
  mainScreen: () => byId('main-screen'),
  settingsScreen: () => byId('settings-screen'),
  dock: () => document.querySelector<HTMLElement>('.dock')!,
  res: () => byId<HTMLSelectElement>('cfg-res'),
  fps: () => byId<HTMLSelectElement>('cfg-fps'),
  limit: () => byId<HTMLSelectElement>('cfg-limit'),
  mode: () => byId<HTMLSelectElement>('cfg-mode'),
  stretch: () => byId<HTMLSelectElement>('cfg-stretch'),
  vsync: () => byId<HTMLInputElement>('cfg-vsync'),
  mouse: () => byId<HTMLInputElement>('cfg-mouse'),
  dir: () => byId<HTMLInputElement>('cfg-dir'),
};

/** Megabytes (MiB) with one decimal: 1572864 gives "1.5". */
export function formatMiB(bytes: number): string {
  return (bytes / 1048576).toFixed(1);
}

/**
 * The sentence for a refused command or a failed run. A bridge failure (a
 * plain text, or an error without a known code) reads as the generic failure.
 */
export function errorText(error: unknown): string {
  const record = error !== null && typeof error === 'object' ? (error as Partial<UpdateError>) : {};
  const moment = formatMoment(record.at);
  const withMoment = moment === undefined ? undefined : groupEntry(texts.errorsAt, record.code);
  if (withMoment !== undefined) return fill(withMoment, moment!);
  return groupEntry(texts.errors, record.code) ?? texts.phase.error;
}

/**
 * A moment the launcher sends (ISO 8601, UTC) as the player reads it: date and
 * time in the page's language and the computer's time zone. Undefined for
 * anything that is not such a moment.
 */
export function formatMoment(at: unknown): string | undefined {
  if (typeof at !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(at)) return undefined;
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return undefined;
  return new Intl.DateTimeFormat(currentLang, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

function blankProgress(): Progress {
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
  };
}

export function applyLanguage(code: string): void {
  // A language the page has no table for (the stored settings are not
  // checked on load) falls back to Spanish rather than leaving blank texts.
  currentLang = isLang(code) ? code : 'es';
  texts = tables[currentLang];
  document.documentElement.lang = currentLang;

  for (const el of document.querySelectorAll<HTMLElement>('[data-i18n]')) {
    const text = plainText(texts, el.dataset.i18n!);
    if (text !== undefined) el.textContent = text;
  }
  for (const el of document.querySelectorAll<HTMLElement>('[data-i18n-label]')) {
    const text = plainText(texts, el.dataset.i18nLabel!);
    if (text !== undefined) el.setAttribute('aria-label', text);
  }
  for (const el of document.querySelectorAll<HTMLElement>('[data-lang]')) {
    el.setAttribute('aria-pressed', String(el.dataset.lang === currentLang));
  }
  if (settings) {
    byId('launcher-version').textContent = fill(texts.launcherVersion, settings.launcher_version);
  }

  fillOptionLists();
  renderNews();
  if (lastProgress) renderProgress(lastProgress);
  void refreshServerStatus();
}

interface ProgressLines {
  fraction: number;
  file: string;
  amount: string;
}

function progressLines(p: Progress): ProgressLines {
  switch (p.phase) {
    case 'downloading':
    case 'self_update': {
      let amount = `${formatMiB(p.done_bytes)} / ${formatMiB(p.total_bytes)} MB`;
      if (p.bytes_per_sec > 0 && p.paused !== true) {
        amount += ` · ${formatMiB(p.bytes_per_sec)} MB/s`;
        const left = timeLeft(p.total_bytes - p.done_bytes, p.bytes_per_sec);
        if (left !== '') amount += ` · ${left}`;
      }
      return { fraction: ratio(p.done_bytes, p.total_bytes), file: p.file ?? '', amount };
    }
    case 'scanning':
    case 'verifying':
      return {
        fraction: ratio(p.done_files, p.total_files),
        file: fill(texts.filesChecked, p.done_files, p.total_files),
        amount: '',
      };
    case 'ready':
      return { fraction: 100, file: texts.allChecked, amount: '' };
    default:
      return { fraction: 0, file: '', amount: '' };
  }
}

/**
 * The time the bytes still to come take at the smoothed rate, as players read it:
 * seconds under a minute, minutes under an hour, then hours and minutes. Empty
 * when there is nothing left or no rate to tell by.
 */
export function timeLeft(bytesLeft: number, rate: number): string {
  if (!(bytesLeft > 0) || !(rate > 0)) return '';
  const seconds = Math.ceil(bytesLeft / rate);
  if (seconds < 60) return fill(texts.leftSeconds, seconds);
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return fill(texts.leftMinutes, minutes);
  return fill(texts.leftHours, Math.floor(minutes / 60), minutes % 60);
}

function ratio(done: number, total: number): number {
  if (!(total > 0)) return 0;
  // Counters from different moments of a run may briefly disagree; the bar
  // never runs past its ends.
  return Math.min(100, Math.max(0, (done / total) * 100));
}

/**
 * The dock's line for the next release fetched ahead, shown once the game is ready:
 * how far it is, or that it is at hand, and when it becomes current.
 */
export function aheadLines(a: PredownloadRecord): { line: string; amount: string } {
  const percent = Math.floor(
    a.total_bytes > 0 ? ratio(a.done_bytes, a.total_bytes) : ratio(a.done_files, a.total_files),
  );
  let line: string;
  if (a.state === 'ready') line = fill(texts.aheadReady, a.version);
  // An announcement that could not be fetched or verified names no version.
  else if (a.state === 'error' && a.version === '') line = fill(texts.aheadNextStopped, errorText(a.error));
  else if (a.state === 'error') line = fill(texts.aheadStopped, a.version, errorText(a.error));
  else line = fill(a.paused ? texts.aheadPaused : texts.aheadDownloading, a.version, percent);
  const moment = formatMoment(a.available_at);
  if (moment !== undefined && a.state !== 'error') line += ` · ${fill(texts.aheadAvailable, moment)}`;
  let amount = '';
  if (a.state === 'downloading' && !a.paused && a.bytes_per_sec > 0) {
    amount = `${formatMiB(a.bytes_per_sec)} MB/s`;
    const left = timeLeft(a.total_bytes - a.done_bytes, a.bytes_per_sec);
    if (left !== '') amount += ` · ${left}`;
  }
  return { line, amount };
}

/** A pre-download record: shown under a ready game, never in a run's place. */
export function renderAhead(a: PredownloadRecord): void {
  lastAhead = a;
  if (lastProgress) renderProgress(lastProgress);
}

/** Whether what the Pause button stands for is paused now. */
function pausedNow(): boolean {
  if (lastProgress?.phase === 'ready') return lastAhead?.state === 'downloading' && lastAhead.paused;
  return lastProgress?.phase === 'downloading' && lastProgress.paused === true;
}

export function renderProgress(p: Progress): void {
  lastProgress = p;
  // A new run starts afresh; the pre-download, if any, follows its end.
  if (!FINAL_PHASES.has(p.phase)) lastAhead = null;

  if (p.installed !== undefined && p.installed !== null) {
    byId('ver-installed').textContent = `v${p.installed}`;
  }
  if (typeof p.available === 'string' && p.available !== '') {
    byId('ver-available').textContent = `v${p.available}`;
  }

  const busy = !FINAL_PHASES.has(p.phase);
  ui.verify().disabled = busy;

  const lines = progressLines(p);
  const { fraction } = lines;
  let { file, amount } = lines;
  const ahead = p.phase === 'ready' && lastAhead !== null ? lastAhead : null;
  if (ahead !== null) ({ line: file, amount } = aheadLines(ahead));

  const status = byId('status');
  const finalFailure = p.phase === 'error' || p.phase === 'offline';
  status.classList.toggle('bad', p.phase === 'error' || (p.phase === 'offline' && !p.can_play));
  const paused = pausedNow();
  if (p.phase === 'offline' && p.can_play) status.textContent = texts.offlinePlayable;
  else if (finalFailure) status.textContent = errorText(p.error);
  else if (paused && p.phase === 'downloading') status.textContent = texts.paused;
  else status.textContent = groupEntry(texts.phase, p.phase) ?? '';

  // Pause is offered while game files download, or the next release's ahead of its
  // day, not while the files are checked or placed, nor for the launcher's own update.
  const pause = byId<HTMLButtonElement>('pause');
  pause.hidden = p.phase !== 'downloading' && ahead?.state !== 'downloading';
  pause.textContent = paused ? texts.resume : texts.pause;
  pause.setAttribute('aria-pressed', String(paused));

  const whole = Math.floor(fraction);
  byId('percent').textContent = busy || p.phase === 'ready' ? `${whole}%` : '';

  const bar = byId('fill');
  bar.style.width = `${fraction.toFixed(2)}%`;
  bar.classList.toggle('done', p.phase === 'ready');
  byId('track').setAttribute('aria-valuenow', String(whole));

  byId('file').textContent = file;
  byId('amount').textContent = amount;

  retryMode = !busy && !p.can_play;
  const play = ui.play();
  play.textContent = retryMode ? texts.retry : texts.play;
  play.disabled = busy;
  play.classList.toggle('ready', p.can_play === true);
}

/** Pauses or resumes the download; the next progress record shows the outcome. */
async function onPauseClick(): Promise<void> {
  try {
    if (pausedNow()) await native.resumeSync();
    else await native.pauseSync();
  } catch {
    // A run that ended meanwhile has nothing to pause; its last record says so.
  }
}

/** Starts an update run; a refusal other than "busy" shows up in the dock as a failed run. */
export async function runSync(verify: boolean): Promise<void> {
  try {
    await native.startSync(verify);
  } catch (refusal) {
    if (refusal !== null && typeof refusal === 'object' && (refusal as UpdateError).code === 'busy') {
      // The run that is already going reports on its own.
      return;
    }
    renderProgress({
      ...(lastProgress ?? blankProgress()),
      phase: 'error',
      error: refusal as UpdateError,
      can_play: false,
    });
  }
}

export async function refreshServerStatus(): Promise<void> {
  const dot = byId('server-dot');
  if (!dot.hasAttribute('data-known')) byId('server-state').textContent = texts.checkingServer;

  let answer;
  try {
    answer = await native.serverStatus();
  } catch {
    return;
  }

  dot.setAttribute('data-known', '1');
  dot.classList.toggle('on', answer.online === true);
  byId('server-state').textContent = answer.online ? texts.online : texts.offlineServer;
  byId('server-ping').textContent =
    answer.online && answer.ms !== undefined && answer.ms !== null ? fill(texts.ping, answer.ms) : '';
}

export async function loadNews(): Promise<void> {
  try {
    const answer = await native.news(currentLang);
    newsItems = Array.isArray(answer) ? answer : [];
  } catch {
    newsItems = [];
  }
  renderNews();
}

// The handlers attached to each news slot, kept so a re-render can take them off.
const slotHandlers = new Map<HTMLElement, { click: () => void; key: (e: KeyboardEvent) => void }>();

export function renderNews(): void {
  for (let i = 0; i < 3; i++) {
    const slot = byId(`news-${i}`);
    const item: NewsItem | undefined = newsItems[i];

    slot.querySelector('.date')!.textContent = item?.date ?? '';
    slot.querySelector('.title')!.textContent = item ? item.title : i === 0 ? texts.news : '';
    const summary = slot.querySelector('.summary');
    if (summary) summary.textContent = item ? item.summary : texts.noNews;

    const url = item?.url ?? '';
    slot.classList.toggle('empty', !item);
    slot.classList.toggle('link', url !== '');

    const old = slotHandlers.get(slot);
    if (old) {
      slot.removeEventListener('click', old.click);
      slot.removeEventListener('keydown', old.key);
      slotHandlers.delete(slot);
    }
    if (url !== '') {
      const open = () => void native.openSite(url).catch(() => {});
      const handlers = {
        click: open,
        key: (e: KeyboardEvent) => {
          if (e.key === 'Enter') open();
        },
      };
      slot.addEventListener('click', handlers.click);
      slot.addEventListener('keydown', handlers.key);
      slotHandlers.set(slot, handlers);
      slot.tabIndex = 0;
    } else {
      slot.tabIndex = -1;
    }
  }
}

function refillSelect(select: HTMLSelectElement, entries: Array<{ text: string; value: string }>): void {
  const remembered = select.value;
  select.replaceChildren(...entries.map(({ text, value }) => new Option(text, value)));
  if (remembered !== '') select.value = remembered;
}

export function fillOptionLists(): void {
  refillSelect(
    ui.res(),
    (settings?.resolutions ?? []).map(([w, h]) => ({ text: `${w} × ${h}`, value: `${w}x${h}` })),
  );
  refillSelect(
    ui.fps(),
    (settings?.fps_limits ?? []).map((n) => ({ text: n === 0 ? texts.fpsUnlimited : String(n), value: String(n) })),
  );
  refillSelect(
    ui.limit(),
    (settings?.download_limits ?? []).map((n) => ({ text: limitText(n), value: String(n) })),
  );
}

/** A download limit as players read it: "Sin límite", "0,5 MB/s", "10 MB/s". */
export function limitText(bytesPerSecond: number): string {
  if (bytesPerSecond === 0) return texts.downloadUnlimited;
  const amount = String(Math.round((bytesPerSecond / 1048576) * 10) / 10).replace('.', texts.decimalPoint);
  return fill(texts.downloadRate, amount);
}

export function updateDependentControls(): void {
  ui.stretch().disabled = ui.mode().value !== 'fullscreen';
  ui.fps().disabled = ui.vsync().checked;
}

export function showSettings(open: boolean): void {
  ui.mainScreen().hidden = open;
  ui.settingsScreen().hidden = !open;
  ui.dock().hidden = open;

  if (!open || !settings) return;
  const d = settings.display;
  ui.dir().value = settings.game_dir;
  fillOptionLists();
  ui.mode().value = d.mode;
  ui.res().value = `${d.width}x${d.height}`;
  ui.stretch().value = d.stretch ? 'stretch' : 'keep';
  ui.fps().value = String(d.fps_limit);
  ui.limit().value = String(settings.download_limit ?? 0);
  ui.vsync().checked = d.vsync;
  ui.mouse().checked = d.capture_mouse;
  updateDependentControls();
  byId('settings-error').textContent = '';
  ui.dir().focus();
}

export async function submitSettings(event: Event): Promise<void> {
  event.preventDefault();
  if (!settings) return;

  const [w, h] = ui.res().value.split('x').map(Number);
  const previousDir = settings.game_dir;
  const fpsValue = ui.fps().value;
  // A launcher that offers no limits gets none sent, and keeps what it has.
  const limitValue = ui.limit().value;

  try {
    const stored = await native.saveSettings({
      game_dir: ui.dir().value,
      display: {
        mode: ui.mode().value as SettingsView['display']['mode'],
        // A missing, zero or unreadable resolution falls back to the game's default.
        width: w || 1024,
        height: h || 768,
        stretch: ui.stretch().value === 'stretch',
        fps_limit: fpsValue === '' ? 0 : Number(fpsValue) || 0,
        vsync: ui.vsync().checked,
        capture_mouse: ui.mouse().checked,
      },
      ...(limitValue === '' ? {} : { download_limit: Number(limitValue) }),
    });
    settings = stored;
    showSettings(false);
    if (stored.game_dir !== previousDir) await runSync(false);
  } catch (refusal) {
    byId('settings-error').textContent = errorText(refusal);
  }
}

function onLanguageClick(code: string): void {
  if (!isLang(code) || code === currentLang) return;
  void native.setLang(code).catch(() => {});
  if (settings) settings.lang = code;
  applyLanguage(code);
  void loadNews();
}

async function onPlayClick(): Promise<void> {
  if (retryMode) {
    await runSync(false);
    return;
  }
  try {
    await native.play();
  } catch (refusal) {
    byId('status').textContent = errorText(refusal);
  }
}

async function onPickDir(): Promise<void> {
  const input = ui.dir();
  const chosen = await native.pickFolder(input.value).catch(() => null);
  if (chosen !== null) input.value = chosen;
}

function attachHandlers(): void {
  for (const button of document.querySelectorAll<HTMLElement>('[data-lang]')) {
    button.addEventListener('click', () => onLanguageClick(button.dataset.lang ?? ''));
  }
  byId('open-settings').addEventListener('click', () => showSettings(ui.settingsScreen().hidden));
  byId('back').addEventListener('click', () => showSettings(false));
  byId('settings-form').addEventListener('submit', (e) => void submitSettings(e));
  ui.mode().addEventListener('change', updateDependentControls);
  ui.vsync().addEventListener('change', updateDependentControls);
  byId('pick-dir').addEventListener('click', () => void onPickDir());
  byId('minimize').addEventListener('click', () => void native.minimize());
  byId('close').addEventListener('click', () => void native.close());
  ui.verify().addEventListener('click', () => void runSync(true));
  byId('site').addEventListener('click', () => void native.openSite().catch(() => {}));
  ui.play().addEventListener('click', () => void onPlayClick());
  byId('pause').addEventListener('click', () => void onPauseClick());
  window.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !ui.settingsScreen().hidden) showSettings(false);
  });
}

/** The start sequence; its order matters (see the notes on each step). */
export async function start(): Promise<void> {
  settings = await native.getSettings();
  applyLanguage(settings.lang || 'es');
  // Events sent before the subscription exists are lost, so subscribe before
  // anything can start a run.
  await native.onSync(renderProgress);
  await native.onPredownload(renderAhead);
  // Not from a requestAnimationFrame callback: those never fire while the
  // window is still hidden.
  await native.show();
  attachHandlers();
  await runSync(false);
  await loadNews();
  setInterval(() => void refreshServerStatus(), SERVER_POLL_MS);
}
