// Fixtures shared by the tests and the screenshot script.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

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
    download_limit: 10485760,
    download_limits: [0, 524288, 1048576, 2097152, 5242880, 10485760, 26214400, 52428800],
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

/** Debian's Chromium, headless. Playwright gives every launch a fresh temporary profile (--user-data-dir). */
export function launchChromium() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}
