// The page's rules, kept free of the DOM so they run under the unit tests.

import { t, type Lang, type TextKey } from './i18n';
import type { FileDetail, FolderInfo, FolderSummary } from './types';

const sizeUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

// Powers of 1024, one decimal, no trailing ".0"; from 1024 TB on it stays in TB.
export function sizeText(bytes: number | null | undefined): string {
  const n = Number(bytes);
  if (!bytes || !Number.isFinite(n) || n === 0) return '0 B';
  let unit = 0;
  let divisor = 1;
  while (unit < sizeUnits.length - 1 && n >= divisor * 1024) {
    divisor *= 1024;
    unit++;
  }
  const value = Math.round((n / divisor) * 10) / 10;
  return `${String(value)} ${sizeUnits[unit]}`;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

// Local date as day.month.year, the Turkish way.
export function turkishDate(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  return `${pad2(d.getDate())}.${pad2(d.getMonth() + 1)}.${d.getFullYear()}`;
}

export function turkishDateTime(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  return `${turkishDate(unixSeconds)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

// How long ago a scan ran; nowMs is the current time in milliseconds.
export function relativeTime(unixSeconds: number | null | undefined, nowMs: number, lang: Lang = 'tr'): string {
  if (!unixSeconds) return '--';
  const d = nowMs / 1000 - unixSeconds;
  if (d < 60) return t(lang, 'justNow');
  if (d < 3600) return `${Math.floor(d / 60)}${t(lang, 'minutesAgo')}`;
  if (d < 86400) return `${Math.floor(d / 3600)}${t(lang, 'hoursAgo')}`;
  return localDate(unixSeconds, lang);
}

// The local date in the language's own form: day.month.year, or year-month-day.
export function localDate(unixSeconds: number, lang: Lang = 'tr'): string {
  if (lang === 'tr') return turkishDate(unixSeconds);
  const d = new Date(unixSeconds * 1000);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export function localDateTime(unixSeconds: number, lang: Lang = 'tr'): string {
  if (lang === 'tr') return turkishDateTime(unixSeconds);
  const d = new Date(unixSeconds * 1000);
  return `${localDate(unixSeconds, lang)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

export function fileDate(unixSeconds: number | null | undefined, lang: Lang = 'tr'): string {
  return unixSeconds ? localDate(unixSeconds, lang) : '--';
}

export function isBusy(state: string | undefined): boolean {
  return state === 'syncing' || state === 'scanning';
}

export function hasWork(f: Pick<FolderInfo, 'sync_total' | 'sync_total_bytes'>): boolean {
  return (f.sync_total || 0) > 0 || (f.sync_total_bytes || 0) > 0;
}

// Bytes decide the fraction when they are known; otherwise files do.
export function progressFraction(
  f: Pick<FolderInfo, 'sync_total' | 'sync_done' | 'sync_bytes' | 'sync_total_bytes'>,
): number {
  const totalBytes = f.sync_total_bytes || 0;
  if (totalBytes > 0) return Math.max(0, Math.min(1, (f.sync_bytes || 0) / totalBytes));
  const total = f.sync_total || 0;
  if (total > 0) return Math.max(0, Math.min(1, (f.sync_done || 0) / total));
  return 0;
}

export function progressPercent(
  f: Pick<FolderInfo, 'sync_total' | 'sync_done' | 'sync_bytes' | 'sync_total_bytes'>,
): number {
  return Math.round(progressFraction(f) * 100);
}

export function stateLabel(state: string | undefined, lang: Lang = 'tr'): string {
  switch (state) {
    case 'idle': return t(lang, 'stateIdle');
    case 'scanning': return t(lang, 'stateScanning');
    case 'syncing': return t(lang, 'stateSyncing');
    case 'error': return t(lang, 'stateError');
    default: return '—';
  }
}

export type StateColour = 'green' | 'red' | 'accent';

export function stateColour(state: string | undefined): StateColour {
  if (state === 'idle') return 'green';
  if (state === 'error') return 'red';
  return 'accent';
}

// Last non-empty element of a path written with either separator.
export function nameFromPath(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

export const codeHostingDomain = 'github.com';
export const releaseNotesLimit = 200;

// Notes pointing at a code-hosting site are dropped whole rather than shown cut.
export function releaseNotesShown(notes: string | null | undefined): string {
  if (!notes) return '';
  if (notes.toLowerCase().includes(codeHostingDomain)) return '';
  return Array.from(notes).slice(0, releaseNotesLimit).join('');
}

export function shortPeerId(id: string): string {
  return `${Array.from(id).slice(0, 20).join('')}...`;
}

export function isBlank(s: string): boolean {
  return s.trim() === '';
}

export function list<T>(v: T[] | null | undefined): T[] {
  return Array.isArray(v) ? v : [];
}

export interface TransferTracker {
  bytes: number;
  timeMs: number;
}

export interface TransferStep {
  tracker: TransferTracker;
  rate: number;
}

// One step of the rate estimate, taken at every refresh of the main screen.
export function transferStep(
  tracker: TransferTracker,
  rate: number,
  sumBytes: number,
  nowMs: number,
): TransferStep {
  const dt = (nowMs - tracker.timeMs) / 1000;
  let next = rate;
  if (dt > 0.5 && sumBytes > tracker.bytes) {
    next = Math.round((sumBytes - tracker.bytes) / dt);
  } else if (dt > 3) {
    next = 0;
  }
  return { tracker: { bytes: sumBytes, timeMs: nowMs }, rate: next };
}

export function sumSyncBytes(folders: FolderInfo[]): number {
  return folders.reduce((s, f) => s + (Number(f.sync_bytes) || 0), 0);
}

// Delay before poll number n (0 is the one right after the first refresh):
// every second for ten seconds, then every five.
export function pollDelay(n: number): number {
  return n < 10 ? 1000 : 5000;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface Debounced {
  trigger(): void;
  cancel(): void;
}

// A burst gives one call at once and at most one more when the wait has passed.
export function debounced(fn: () => void, waitMs = 800, clock: Clock = realClock): Debounced {
  let last = -Infinity;
  let pending: unknown = null;
  const run = () => {
    last = clock.now();
    fn();
  };
  return {
    trigger() {
      const since = clock.now() - last;
      if (since >= waitMs) {
        run();
        return;
      }
      if (pending !== null) return;
      pending = clock.setTimeout(() => {
        pending = null;
        run();
      }, waitMs - since);
    },
    cancel() {
      if (pending !== null) clock.clearTimeout(pending);
      pending = null;
    },
  };
}

export interface FolderMemory {
  state: string;
  total: number;
}

// A folder that went from working on something to idle.
export function justFinished(prev: FolderMemory | undefined, f: FolderInfo): boolean {
  return !!prev && isBusy(prev.state) && prev.total > 0 && shownState(f) === 'idle';
}

// What a folder's problem code means to the user; '' for none. A code this page
// does not know yet still reads as a problem.
export function problemText(code: string | null | undefined, lang: Lang = 'tr'): string {
  switch (code) {
    case undefined:
    case null:
    case '':
      return '';
    case 'marker_missing': return t(lang, 'problemMarkerMissing');
    case 'path_refused': return t(lang, 'problemPathRefused');
    case 'disk_full': return t(lang, 'problemDiskFull');
    default: return t(lang, 'problemOther');
  }
}

type LocalChangeFields = Pick<FolderInfo, 'read_only' | 'local_changes'>;

// Changes a read-only folder keeps to itself; only those folders have any.
export function localChangeCount(f: LocalChangeFields): number {
  const n = Number(f.local_changes);
  return f.read_only && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

export function localChangesText(n: number, lang: Lang = 'tr'): string {
  return `${n}${t(lang, n === 1 ? 'localChangeOne' : 'localChangeMany')}`;
}

export function changeKindText(kind: string, lang: Lang = 'tr'): string {
  switch (kind) {
    case 'modified': return t(lang, 'kindModified');
    case 'created': return t(lang, 'kindCreated');
    case 'deleted': return t(lang, 'kindDeleted');
    default: return kind;
  }
}

// The state a folder is shown in. A folder with a problem, or one whose files differ
// from what its peers hold, is never shown as up to date, whatever the engine says.
export function shownState(f: Pick<FolderInfo, 'state' | 'problem'> & LocalChangeFields): string {
  if (f.problem) return 'error';
  if (localChangeCount(f) > 0 && !isBusy(f.state)) return 'error';
  return f.state;
}

export function problems(f: Pick<FolderInfo, 'error' | 'sync_errors' | 'problem'>, lang: Lang = 'tr'): string[] {
  const out: string[] = [];
  if (f.problem) {
    const text = problemText(f.problem, lang);
    out.push(text);
    // The engine's own words name the path; they add to the code's text.
    if (f.error && f.error !== text) out.push(f.error);
  } else if (f.error) {
    out.push(`${t(lang, 'cannotAccess')}: ${f.error}`);
  }
  for (const e of list(f.sync_errors)) out.push(e);
  return out;
}

// The red line of a folder row; '' when there is nothing to warn about.
export function rowWarning(f: Pick<FolderInfo, 'error' | 'sync_errors' | 'problem'>, lang: Lang = 'tr'): string {
  if (f.problem) return problemText(f.problem, lang);
  if (f.error) return t(lang, 'cannotAccess');
  const n = list(f.sync_errors).length;
  return n > 0 ? countText(n, 'problemsSuffixOne', 'problemsSuffix', lang) : '';
}

export function countText(n: number, one: TextKey, many: TextKey, lang: Lang): string {
  return `${n}${t(lang, n === 1 ? one : many)}`;
}

const shareKeyPattern = /^[0-9a-fA-F]{32}$/;

// The key as folders are named and proven to peers: no surrounding blanks, lower
// case. null when the text cannot be a share key.
export function shareKeyFrom(raw: string): string | null {
  const k = raw.trim();
  return shareKeyPattern.test(k) ? k.toLowerCase() : null;
}

// What the status bar's centre says.
export function statusText(folders: FolderInfo[], rate: number, lang: Lang = 'tr'): string {
  const busy = folders.some((f) => isBusy(f.state));
  const total = folders.reduce((s, f) => s + (f.sync_total || 0), 0);
  if (busy && total > 0) {
    const done = folders.reduce((s, f) => s + (f.sync_done || 0), 0);
    const bytes = folders.reduce((s, f) => s + (f.sync_bytes || 0), 0);
    const totalBytes = folders.reduce((s, f) => s + (f.sync_total_bytes || 0), 0);
    let text = `${t(lang, 'syncingStatus')}${done}/${total}${t(lang, 'files')}`;
    if (totalBytes > 0) text += ` · ${sizeText(bytes)} / ${sizeText(totalBytes)}`;
    if (rate > 0) text += ` · ${sizeText(rate)}/s`;
    return text;
  }
  const lastScan = folders.reduce((m, f) => Math.max(m, f.last_scan || 0), 0);
  if (lastScan > 0) return `${t(lang, 'lastSync')}${localDateTime(lastScan, lang)}`;
  return '';
}

// The second line of a folder row.
export function folderRowDetail(f: FolderInfo, nowMs: number, lang: Lang = 'tr'): string {
  let text = `${f.file_count || 0}${t(lang, 'files')} · ${sizeText(f.total_size)}`;
  if (isBusy(f.state)) {
    if ((f.sync_total_bytes || 0) > 0) {
      text += ` · ${sizeText(f.sync_bytes)} / ${sizeText(f.sync_total_bytes)}`;
    } else if ((f.sync_total || 0) > 0) {
      text += ` · ${f.sync_done || 0}/${f.sync_total}`;
    }
  } else {
    text += ` · ${relativeTime(f.last_scan, nowMs, lang)}`;
  }
  return text;
}

export type Theme = 'light' | 'dark' | 'system';

export function readTheme(get: (key: string) => string | null): Theme {
  for (const key of ['velkaris-theme', 'tulvamesh-theme']) {
    const v = get(key);
    if (v === 'light' || v === 'dark' || v === 'system') return v;
  }
  return 'system';
}

export function resolveTheme(theme: Theme, prefersDark: boolean): 'light' | 'dark' {
  if (theme === 'system') return prefersDark ? 'dark' : 'light';
  return theme;
}

// What a folder row and its detail say about it, most pressing first: a folder is
// only "up to date" when nothing below holds.
export type ConditionKind =
  | 'paused' | 'problem' | 'localChanges' | 'syncErrors' | 'busy' | 'awaitingApproval' | 'conflicts' | 'waitingDevices'
  | 'state';

export interface Condition {
  kind: ConditionKind;
  label: string;
  colour: StateColour | 'yellow' | 'muted';
  tip: string;
}

export function folderCondition(
  f: FolderInfo,
  summary: FolderSummary | undefined,
  lang: Lang = 'tr',
): Condition {
  if (f.paused) return { kind: 'paused', label: t(lang, 'statePaused'), colour: 'muted', tip: '' };
  if (f.problem || f.error) {
    return { kind: 'problem', label: stateLabel('error', lang), colour: 'red', tip: problems(f, lang).join('\n') };
  }
  const changes = localChangeCount(f);
  if (changes > 0 && !isBusy(f.state)) {
    return { kind: 'localChanges', label: stateLabel('error', lang), colour: 'red', tip: t(lang, 'localChangesHint') };
  }
  if (isBusy(f.state)) return { kind: 'busy', label: stateLabel(f.state, lang), colour: 'accent', tip: '' };
  const errors = list(f.sync_errors).length;
  if (errors > 0) {
    return {
      kind: 'syncErrors', label: countText(errors, 'problemsSuffixOne', 'problemsSuffix', lang), colour: 'red',
      tip: problems(f, lang).join('\n'),
    };
  }
  const since = summary?.awaiting_approval_since ?? 0;
  if (since > 0) {
    return {
      kind: 'awaitingApproval', label: t(lang, 'stateAwaitingApproval'), colour: 'yellow',
      tip: `${t(lang, 'stateAwaitingApprovalTip')}\n${t(lang, 'awaitingApprovalSince')}${localDateTime(since, lang)}`,
    };
  }
  const conflicts = summary?.conflicts ?? 0;
  if (conflicts > 0) {
    return {
      kind: 'conflicts', label: countText(conflicts, 'conflictsSuffixOne', 'conflictsSuffix', lang), colour: 'yellow',
      tip: t(lang, 'conflictsTip'),
    };
  }
  if (summary && summary.known_peers === 0 && f.state === 'idle') {
    return {
      kind: 'waitingDevices', label: t(lang, 'stateWaitingDevices'), colour: 'muted',
      tip: t(lang, 'stateWaitingDevicesTip'),
    };
  }
  return { kind: 'state', label: stateLabel(f.state, lang), colour: stateColour(f.state), tip: '' };
}

// Seconds left at the given rate; null when it cannot be told.
export function secondsLeft(remainingBytes: number, rate: number): number | null {
  if (!(rate > 0) || !(remainingBytes > 0) || !Number.isFinite(remainingBytes)) return null;
  return Math.ceil(remainingBytes / rate);
}

export function durationText(seconds: number, lang: Lang = 'tr'): string {
  if (seconds < 60) return `${seconds}${t(lang, 'seconds')}`;
  if (seconds < 3600) return `${Math.ceil(seconds / 60)}${t(lang, 'minutes')}`;
  const h = Math.floor(seconds / 3600);
  const m = Math.ceil((seconds - h * 3600) / 60);
  return m > 0 ? `${h}${t(lang, 'hours')} ${m}${t(lang, 'minutes')}` : `${h}${t(lang, 'hours')}`;
}

// A rate over the last few samples rather than the last step alone: passes
// report progress in bursts.
export interface RateWindow {
  samples: Array<{ bytes: number; timeMs: number }>;
}

export function rateOver(w: RateWindow, bytes: number, nowMs: number, spanMs = 8000): number {
  const last = w.samples[w.samples.length - 1];
  // a new pass starts its count again: the window starts over
  if (last && bytes < last.bytes) w.samples = [];
  w.samples.push({ bytes, timeMs: nowMs });
  while (w.samples.length > 2 && nowMs - w.samples[0].timeMs > spanMs) w.samples.shift();
  const first = w.samples[0];
  const dt = (nowMs - first.timeMs) / 1000;
  if (dt < 0.5) return 0;
  return Math.max(0, Math.round((bytes - first.bytes) / dt));
}

export function remainingBytes(folders: FolderInfo[]): number {
  return folders.reduce((s, f) => {
    if (!isBusy(f.state)) return s;
    return s + Math.max(0, (f.sync_total_bytes || 0) - (f.sync_bytes || 0));
  }, 0);
}

export type SortKey = 'path' | 'size' | 'date';

// Directories first, then files; each group by the key, the path breaking ties.
export function sortFiles(files: FileDetail[], sort: SortKey, descending: boolean): FileDetail[] {
  const dir = descending ? -1 : 1;
  return files.slice().sort((a, b) => {
    if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
    let c = 0;
    if (sort === 'size') c = (a.size || 0) - (b.size || 0);
    else if (sort === 'date') c = (a.mod_time || 0) - (b.mod_time || 0);
    if (c === 0) c = a.path < b.path ? -1 : a.path > b.path ? 1 : 0;
    return c * dir;
  });
}

// The query matches any part of the path, letter case aside (Turkish dotted and
// dotless i included); the order stays.
export function filterFiles(sorted: FileDetail[], query: string, folded: (f: FileDetail) => string = (f) => foldText(f.path)): FileDetail[] {
  const q = foldText(query.trim());
  if (!q) return sorted;
  return sorted.filter((f) => folded(f).includes(q));
}

export function filesShown(files: FileDetail[], query: string, sort: SortKey, descending: boolean): FileDetail[] {
  return filterFiles(sortFiles(files, sort, descending), query);
}

export function foldText(s: string): string {
  return s.normalize('NFC').toLocaleLowerCase('tr').replace(/ı/g, 'i');
}

// The slice of a fixed-height list that a viewport shows, with some rows spare
// on either side.
export function visibleRange(
  scrollTop: number, viewportHeight: number, rowHeight: number, count: number, spare = 10,
): { start: number; end: number } {
  const start = Math.max(0, Math.floor(scrollTop / rowHeight) - spare);
  const end = Math.min(count, Math.ceil((scrollTop + viewportHeight) / rowHeight) + spare);
  return { start, end: Math.max(start, end) };
}

export type ConnectionKind = 'kindLan' | 'kindDirect' | 'kindRelayed';

// How a device is reached, told from its address: through a relay, on a private
// network, or directly.
export function connectionKind(address: string): ConnectionKind | null {
  if (!address) return null;
  if (address.includes('/p2p-circuit')) return 'kindRelayed';
  const m = /^\/ip4\/(\d+)\.(\d+)\.\d+\.\d+/.exec(address);
  if (m) {
    const a = Number(m[1]);
    const b = Number(m[2]);
    if (a === 10 || a === 127 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) || (a === 169 && b === 254)) {
      return 'kindLan';
    }
    return 'kindDirect';
  }
  if (/^\/ip6\/(fe80|fd|fc|::1)/i.test(address)) return 'kindLan';
  return 'kindDirect';
}

// An update check that failed for want of a network says so in words before the
// program's own; any other failure keeps the plain prefix.
export function updateCheckFailedText(error: string, lang: Lang = 'tr'): string {
  const offline = /resolve|could ?n[o']t connect|connection refused|network is unreachable|no route|timed? ?out|offline/i;
  return (offline.test(error) ? t(lang, 'updateOffline') : t(lang, 'checkFailed')) + error;
}

// Whole percent of a transfer's bytes; one with nothing to move is done.
export function transferPercent(done: number, total: number): number {
  if (!(total > 0)) return 100;
  return Math.max(0, Math.min(100, Math.floor((done / total) * 100)));
}

// A device's transfers, those it sends to this device first.
export function transfersOf<T extends { peer: string; direction: string }>(all: T[], peer: string): T[] {
  const mine = all.filter((t) => t.peer === peer);
  return [...mine.filter((t) => t.direction === 'download'), ...mine.filter((t) => t.direction !== 'download')];
}
