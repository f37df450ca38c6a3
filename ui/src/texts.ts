// The page's two text tables. The English table is checked against the Spanish
// one as an object literal, so a key missing on either side fails the build.

export type Lang = 'es' | 'en';

const es = {
  language: 'Idioma',
  settings: 'Configuración',
  minimize: 'Minimizar',
  close: 'Cerrar',
  news: 'Novedades',
  noNews: 'Las novedades aparecen acá cuando hay conexión con el sitio.',
  server: 'Servidor',
  online: 'En línea',
  offlineServer: 'Fuera de línea',
  ping: 'Latencia {} ms',
  checkingServer: 'Comprobando…',
  version: 'Versión',
  installed: 'Instalada',
  available: 'Disponible',
  verify: 'Verificar archivos',
  site: 'Sitio web',
  play: 'Jugar',
  retry: 'Reintentar',
  progress: 'Progreso de la actualización',
  settingsTitle: 'Configuración',
  gameDir: 'Carpeta del juego',
  browse: 'Elegir',
  resolution: 'Resolución',
  windowMode: 'Modo',
  modeWindowed: 'Ventana',
  modeBorderless: 'Ventana sin bordes',
  modeFullscreen: 'Pantalla completa',
  aspect: 'Pantalla completa',
  aspectKeep: 'Mantener 4:3',
  aspectStretch: 'Estirar',
  fpsLimit: 'Límite de FPS',
  fpsUnlimited: 'Sin límite',
  downloadLimit: 'Límite de descarga',
  downloadUnlimited: 'Sin límite',
  downloadRate: '{} MB/s',
  decimalPoint: ',',
  vsync: 'VSync',
  captureMouse: 'Mantener el mouse en la ventana',
  back: 'Volver',
  save: 'Guardar',
  launcherVersion: 'Launcher {}',
  offlinePlayable: 'Sin conexión con el servidor de actualizaciones: podés jugar con tu versión.',
  filesChecked: '{} de {} archivos',
  pause: 'Pausar',
  resume: 'Reanudar',
  paused: 'Descarga en pausa',
  leftSeconds: 'quedan unos {} s',
  leftMinutes: 'quedan unos {} min',
  leftHours: 'quedan unas {} h {} min',
  allChecked: 'Todos los archivos verificados',
  aheadDownloading: 'Predescarga de la versión {}: {}%',
  aheadPaused: 'Predescarga de la versión {} en pausa: {}%',
  aheadReady: 'Versión {} predescargada',
  aheadStopped: 'Predescarga de la versión {} detenida: {}',
  aheadNextStopped: 'Predescarga de la próxima versión detenida: {}',
  aheadAvailable: 'disponible el {}',
  phase: {
    checking: 'Buscando actualizaciones…',
    scanning: 'Revisando archivos…',
    verifying: 'Verificando todos los archivos…',
    downloading: 'Descargando actualización…',
    self_update: 'Actualizando el launcher…',
    ready: 'Todo listo. ¡A jugar!',
    offline: 'Sin conexión con el servidor de actualizaciones.',
    error: 'No se pudo actualizar.',
  },
  errors: {
    offline: 'No hay conexión con el servidor de actualizaciones.',
    signature: 'La actualización no tiene una firma válida y se descartó.',
    rollback: 'El servidor ofreció una versión más vieja que la instalada y se descartó.',
    manifest: 'La lista de archivos del servidor está dañada.',
    corrupt: 'Un archivo llegó dañado varias veces.',
    game_running: 'Cerrá el juego para poder actualizarlo.',
    network: 'Se cortó la descarga.',
    disk_full: 'No hay espacio en el disco.',
    denied: 'No hay permiso para escribir en la carpeta del juego.',
    io: 'No se pudo escribir en la carpeta del juego.',
    busy: 'Esperá a que termine la actualización.',
    invalid: 'Revisá los datos.',
    expired: 'Los datos de versión están vencidos. Revisá el reloj de la PC.',
    clock: 'El reloj de la PC está mal. Corregilo y reintentá.',
  },
  // The errors that name a moment, with it filled in where the {} stands.
  errorsAt: {
    expired: 'Los datos de versión vencieron el {}. Revisá el reloj de la PC.',
    clock: 'El reloj de la PC está mal: marca {}. Corregilo y reintentá.',
  },
};

export type TextTable = typeof es;

const en = {
  language: 'Language',
  settings: 'Settings',
  minimize: 'Minimize',
  close: 'Close',
  news: 'News',
  noNews: 'News show up here when the site can be reached.',
  server: 'Server',
  online: 'Online',
  offlineServer: 'Offline',
  ping: 'Latency {} ms',
  checkingServer: 'Checking…',
  version: 'Version',
  installed: 'Installed',
  available: 'Available',
  verify: 'Verify files',
  site: 'Website',
  play: 'Play',
  retry: 'Retry',
  progress: 'Update progress',
  settingsTitle: 'Settings',
  gameDir: 'Game folder',
  browse: 'Browse',
  resolution: 'Resolution',
  windowMode: 'Mode',
  modeWindowed: 'Window',
  modeBorderless: 'Borderless window',
  modeFullscreen: 'Fullscreen',
  aspect: 'Fullscreen',
  aspectKeep: 'Keep 4:3',
  aspectStretch: 'Stretch',
  fpsLimit: 'FPS limit',
  fpsUnlimited: 'Unlimited',
  downloadLimit: 'Download limit',
  downloadUnlimited: 'No limit',
  downloadRate: '{} MB/s',
  decimalPoint: '.',
  vsync: 'VSync',
  captureMouse: 'Keep the mouse in the window',
  back: 'Back',
  save: 'Save',
  launcherVersion: 'Launcher {}',
  offlinePlayable: 'The update server cannot be reached: you can play your current version.',
  filesChecked: '{} of {} files',
  pause: 'Pause',
  resume: 'Resume',
  paused: 'Download paused',
  leftSeconds: 'about {} s left',
  leftMinutes: 'about {} min left',
  leftHours: 'about {} h {} min left',
  allChecked: 'All files verified',
  aheadDownloading: 'Pre-download of version {}: {}%',
  aheadPaused: 'Pre-download of version {} paused: {}%',
  aheadReady: 'Version {} pre-downloaded',
  aheadStopped: 'Pre-download of version {} stopped: {}',
  aheadNextStopped: 'Pre-download of the next version stopped: {}',
  aheadAvailable: 'available {}',
  phase: {
    checking: 'Looking for updates…',
    scanning: 'Checking files…',
    verifying: 'Verifying every file…',
    downloading: 'Downloading update…',
    self_update: 'Updating the launcher…',
    ready: 'All set. Play!',
    offline: 'The update server cannot be reached.',
    error: 'The update failed.',
  },
  errors: {
    offline: 'The update server cannot be reached.',
    signature: 'The update is not validly signed and was discarded.',
    rollback: "The server offered an older version than the installed one; it was discarded.",
    manifest: "The server's file list is damaged.",
    corrupt: 'A file arrived damaged several times.',
    game_running: 'Close the game so it can be updated.',
    network: 'The download was interrupted.',
    disk_full: 'The disk is full.',
    denied: 'No permission to write to the game folder.',
    io: 'The game folder could not be written.',
    busy: 'Wait for the update to finish.',
    invalid: 'Check the values.',
    expired: "The release information has expired. Check your computer's clock.",
    clock: "Your computer's clock is wrong. Correct it, then retry.",
  },
  errorsAt: {
    expired: "The release information expired on {}. Check your computer's clock.",
    clock: "Your computer's clock is wrong: it says {}. Correct it, then retry.",
  },
} satisfies TextTable;

export const tables: Record<Lang, TextTable> = { es, en };

/** Entries with {} places; applyLanguage never writes them into the page as they stand. */
const templateKeys = new Set([
  'ping',
  'launcherVersion',
  'filesChecked',
  'leftSeconds',
  'leftMinutes',
  'leftHours',
  'aheadDownloading',
  'aheadPaused',
  'aheadReady',
  'aheadStopped',
  'aheadNextStopped',
  'aheadAvailable',
]);

export function isLang(code: unknown): code is Lang {
  return code === 'es' || code === 'en';
}

/** The plain text stored under `key`, or undefined for templates, groups and unknown keys. */
export function plainText(table: TextTable, key: string): string | undefined {
  if (templateKeys.has(key) || !Object.prototype.hasOwnProperty.call(table, key)) return undefined;
  const value = (table as Record<string, unknown>)[key];
  return typeof value === 'string' ? value : undefined;
}

/** Fills the {} places of a template in order. */
export function fill(template: string, ...args: Array<string | number>): string {
  let i = 0;
  return template.replace(/\{\}/g, () => String(args[i++] ?? ''));
}

/** Looks a key up in a group without falling through to Object.prototype. */
export function groupEntry(group: Record<string, string>, key: unknown): string | undefined {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(group, key)
    ? group[key]
    : undefined;
}
