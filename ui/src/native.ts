// The one place that talks to the native shell. The shell injects
// `window.__orvane` at document start; everything else in the page goes
// through the operations below, so the rest of the controller never sees the
// transport and tests can replace it with a recording mock.
//
// Arguments crossing the bridge are plain JSON objects: a function or a DOM
// object inside them would make the native side's reply never settle.

import type { Lang } from './texts';

export type DisplayMode = 'windowed' | 'borderless' | 'fullscreen';

export interface Display {
  mode: DisplayMode;
  width: number;
  height: number;
  stretch: boolean;
  fps_limit: number;
  vsync: boolean;
  capture_mouse: boolean;
}

export interface SettingsView {
  game_dir: string;
  lang: string;
  display: Display;
  /** Bytes per second; 0 is no limit. Absent from a launcher without the setting. */
  download_limit?: number;
  resolutions: Array<[number, number]>;
  fps_limits: number[];
  download_limits?: number[];
  launcher_version: string;
}

export interface SettingsInput {
  game_dir: string;
  display: Display;
  /** Left out, the stored limit stays. */
  download_limit?: number;
}

/** The error record of a refused command or a failed update run. */
export interface UpdateError {
  code: string;
  detail: string;
  /** The moment the errors about time name ("expired", "clock"), ISO 8601 in UTC. */
  at?: string;
}

export interface Progress {
  phase: string;
  done_bytes: number;
  total_bytes: number;
  done_files: number;
  total_files: number;
  bytes_per_sec: number;
  file: string;
  installed: string | null;
  available: string | null;
  can_play: boolean;
  error: UpdateError | null;
  /** The player has paused the transfers; absent in records of older launchers. */
  paused?: boolean;
}

/** One record of the "predownload" event: the next release, fetched ahead of its day. */
export interface PredownloadRecord {
  state: 'downloading' | 'ready' | 'error';
  version: string;
  serial: number;
  /** When the publisher means to make it current, ISO 8601 in UTC. */
  available_at: string | null;
  done_bytes: number;
  total_bytes: number;
  done_files: number;
  total_files: number;
  bytes_per_sec: number;
  paused: boolean;
  error: UpdateError | null;
}

export interface ServerStatus {
  online: boolean;
  ms: number | null;
}

export interface NewsItem {
  date: string;
  title: string;
  summary: string;
  url: string;
}

interface OrvaneShell {
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  window: { show(): Promise<void>; minimize(): Promise<void>; close(): Promise<void> };
  pickFolder(start: string): Promise<string | null>;
}

declare global {
  interface Window {
    __orvane: OrvaneShell;
  }
}

function shell(): OrvaneShell {
  return window.__orvane;
}

function invoke<T>(command: string, args: object = {}): Promise<T> {
  return shell().invoke(command, args) as Promise<T>;
}

export const getSettings = () => invoke<SettingsView>('get_settings');
export const saveSettings = (input: SettingsInput) => invoke<SettingsView>('save_settings', { input });
export const setLang = (lang: Lang) => invoke<null>('set_lang', { lang });
export const serverStatus = () => invoke<ServerStatus>('server_status');
export const news = (lang: Lang) => invoke<NewsItem[]>('news', { lang });
export const openSite = (url: string | null = null) => invoke<null>('open_site', { url });
export const startSync = (verify: boolean) => invoke<null>('start_sync', { verify });
export const pauseSync = () => invoke<null>('pause_sync');
export const resumeSync = () => invoke<null>('resume_sync');
export const play = () => invoke<null>('play');

/** Subscribes to the progress event; resolves once the subscription is in place. */
export function onSync(handler: (record: Progress) => void): Promise<() => void> {
  return shell().listen('sync', (payload) => {
    // The shell may hand the record over as JSON text to keep its member order.
    handler((typeof payload === 'string' ? JSON.parse(payload) : payload) as Progress);
  });
}

/** Subscribes to the pre-download event; resolves once the subscription is in place. */
export function onPredownload(handler: (record: PredownloadRecord) => void): Promise<() => void> {
  return shell().listen('predownload', (payload) => {
    handler((typeof payload === 'string' ? JSON.parse(payload) : payload) as PredownloadRecord);
  });
}

/** Opens the folder picker; resolves to the chosen folder, or null when none was chosen. */
export async function pickFolder(start: string): Promise<string | null> {
  const chosen = await shell().pickFolder(start);
  return typeof chosen === 'string' && chosen !== '' ? chosen : null;
}

export const show = () => shell().window.show();
export const minimize = () => shell().window.minimize();
export const close = () => shell().window.close();
