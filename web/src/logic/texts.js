// The page's texts: sentences that depend on the system or on numbers, and the labels of
// the rows the screens show. Kept apart from the components so every variant can be read
// and tested in one place; what a screen does with them lives beside the screen.
import { osNoun } from './steps.js';

const INSTALL_FOLDERS = {
  linux: 'the .local/share/corvane folder in your home folder',
  windows: "this PC's local app data folder",
  macos: "this Mac's Application Support folder",
};

export function installNote(os) {
  const folder = INSTALL_FOLDERS[os] ?? INSTALL_FOLDERS.linux;
  return `Everything goes into ${folder}. No admin password, no Terminal. It takes a few minutes on the first run.`;
}

export const INSTALL_PARTS = Object.freeze([
  { key: 'node', label: 'Node runtime' },
  { key: 'connector', label: 'Connector' },
  { key: 'git', label: 'Git for Windows', only: 'windows' },
  { key: 'engine', label: 'Engine' },
]);

export function projectsCount(repos) {
  return `${repos} ${repos === 1 ? 'project' : 'projects'} with git`;
}

// Home folders on macOS read better as "~"; other paths stay whole.
export function shortPath(path) {
  const match = /^\/Users\/[^/]+(?=\/|$)/.exec(path ?? '');
  return match ? `~${path.slice(match[0].length)}` : (path ?? '');
}

export function protectedWarning(path) {
  return `${shortPath(path)} is inside Documents, Desktop or Downloads. macOS stops background services from reading those without extra permission. Pick a folder outside them, like ~/Code.`;
}

export function reachableNote(os) {
  return `This ${osNoun(os)} is reachable from anywhere, and Corvane starts with it. Only phones you allow can use it.`;
}

export const AWAKE_ROWS = Object.freeze([
  { key: 'engine', label: 'Engine running' },
  { key: 'gate', label: 'Helper running' },
  { key: 'connector', label: 'Connector running' },
  { key: 'login_item', label: 'Starts when you log in' },
]);

export function keepAwakeLabel(os) {
  return `Keep this ${osNoun(os)} awake while it's plugged in`;
}

export function batteryNote(os) {
  const first = `On battery your ${osNoun(os)} sleeps as usual.`;
  if (os === 'macos') return `${first} Closing the lid still puts a MacBook to sleep unless an external display is connected.`;
  if (os === 'windows') return `${first} Closing a laptop's lid follows its own power setting in Windows.`;
  return first;
}

export function stillRedNote(os) {
  return `If something stays red, open Run all checks from the ${os === 'macos' ? 'menu bar' : 'tray icon'} to fix it.`;
}

export function pairingTitle(os) {
  // The name goes between the two parts, as text of its own.
  return { before: 'Allow “', after: `” to use this ${osNoun(os)}?` };
}

// The card that stays when a consent failed: the phone is not in.
export const PAIRING_FAILED_TITLE = Object.freeze({ before: "Couldn't allow “", after: '”' });

export function pairingText(os) {
  const screen = os === 'macos' ? ', and see your screen if Screen Sharing is on' : '';
  return `It will be able to run the coding agent and read and change your projects${screen}.`;
}

export const START_OVER = Object.freeze({
  message: 'This removes this computer\'s address and background services, and starts setup again.',
  title: 'Start over?',
  kind: 'warning',
  okLabel: 'Start over',
  cancelLabel: 'No',
});

export const UNINSTALL = Object.freeze({
  message: "This stops Corvane, removes this computer's address and its phones, signs it out and deletes everything Corvane installed. Your projects are not touched.",
  title: 'Uninstall Corvane?',
  kind: 'warning',
  okLabel: 'Uninstall',
  cancelLabel: 'No',
});

export const SIGNED_OUT_NOTICE = "This computer's sign-in was removed. Sign in again; it keeps its address and your phones.";
