// Theme choice: stored per browser profile, "system" follows the OS preference live.

import { readTheme, resolveTheme, type Theme } from './logic';

const storeKey = 'velkaris-theme';

function storageGet(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function darkQuery(): MediaQueryList | null {
  return typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
}

let current: Theme = 'system';

function paint() {
  const q = darkQuery();
  document.documentElement.setAttribute('data-theme', resolveTheme(current, !!q?.matches));
}

export function initTheme(): Theme {
  current = readTheme(storageGet);
  paint();
  darkQuery()?.addEventListener('change', () => {
    if (current === 'system') paint();
  });
  return current;
}

export function setTheme(theme: Theme) {
  current = theme;
  try {
    localStorage.setItem(storeKey, theme);
  } catch {
    // the choice still applies for this load
  }
  paint();
}
