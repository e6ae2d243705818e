import { describe, expect, it } from 'vitest';
import {
  changeKindText, debounced, folderRowDetail, justFinished, localChangeCount, localChangesText, nameFromPath,
  pollDelay, problems, problemText, progressFraction, progressPercent, readTheme, relativeTime, releaseNotesShown,
  resolveTheme, rowWarning, shareKeyFrom, shownState, sizeText, stateColour, stateLabel, statusText, transferPercent,
  transfersOf, transferStep, turkishDate, type Clock,
} from '../src/logic';
import type { FolderInfo } from '../src/types';

const KB = 1024;
const MB = KB * 1024;
const TB = MB * 1024 * 1024;

describe('sizeText', () => {
  const cases: Array<[string, number | null | undefined, string]> = [
    ['zero', 0, '0 B'],
    ['missing', undefined, '0 B'],
    ['null', null, '0 B'],
    ['below one unit stays in bytes', 1000, '1000 B'],
    ['just below a kilobyte', 1023, '1023 B'],
    ['exactly a kilobyte has no trailing .0', 1024, '1 KB'],
    ['one and a half kilobytes', 1536, '1.5 KB'],
    ['a megabyte', 1048576, '1 MB'],
    ['rounds to one decimal', 1024 * 1.26, '1.3 KB'],
    ['just below a megabyte rounds up within KB', MB - 1, '1024 KB'],
    ['gigabytes', 5.25 * 1024 * MB, '5.3 GB'],
    ['a thousand terabytes stay in TB', 1000 * TB, '1000 TB'],
    ['past the last unit stays in TB', 2048 * TB, '2048 TB'],
  ];
  it.each(cases)('%s', (_name, bytes, want) => {
    expect(sizeText(bytes)).toBe(want);
  });
});

describe('relativeTime', () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const nowS = now / 1000;
  const cases: Array<[string, number | undefined, string]> = [
    ['never scanned', 0, '--'],
    ['missing', undefined, '--'],
    ['seconds ago', nowS - 59, 'az once'],
    ['a clock slightly ahead', nowS + 5, 'az once'],
    ['one minute', nowS - 60, '1 dk once'],
    ['whole minutes round down', nowS - 3599, '59 dk once'],
    ['one hour', nowS - 3600, '1 sa once'],
    ['just under a day', nowS - 86399, '23 sa once'],
  ];
  it.each(cases)('%s', (_name, at, want) => {
    expect(relativeTime(at, now)).toBe(want);
  });

  it('falls back to the local date after a day', () => {
    const at = new Date(2026, 0, 5, 9, 30).getTime() / 1000;
    expect(relativeTime(at, now)).toBe('05.01.2026');
    expect(turkishDate(new Date(2025, 10, 23).getTime() / 1000)).toBe('23.11.2025');
  });
});

describe('progressFraction', () => {
  const base = { sync_total: 0, sync_done: 0, sync_bytes: 0, sync_total_bytes: 0 };
  const cases: Array<[string, Partial<typeof base>, number]> = [
    ['bytes decide when known', { sync_total: 10, sync_done: 9, sync_bytes: 25, sync_total_bytes: 100 }, 0.25],
    ['files decide without planned bytes', { sync_total: 4, sync_done: 1 }, 0.25],
    ['more bytes than planned is capped', { sync_bytes: 150, sync_total_bytes: 100 }, 1],
    ['more files than planned is capped', { sync_total: 2, sync_done: 3 }, 1],
    ['no work', {}, 0],
  ];
  it.each(cases)('%s', (_name, f, want) => {
    expect(progressFraction({ ...base, ...f })).toBe(want);
  });

  it('shows a whole percentage', () => {
    expect(progressPercent({ ...base, sync_bytes: 2, sync_total_bytes: 3 })).toBe(67);
  });
});

describe('state labels and colours', () => {
  const cases: Array<[string, string, string]> = [
    ['idle', 'Guncel', 'green'],
    ['scanning', 'Taraniyor...', 'accent'],
    ['syncing', 'Senkronize ediliyor...', 'accent'],
    ['error', 'Hata', 'red'],
    ['', '—', 'accent'],
    ['paused', '—', 'accent'],
  ];
  it.each(cases)('%j', (state, label, colour) => {
    expect(stateLabel(state)).toBe(label);
    expect(stateColour(state)).toBe(colour);
  });
});

describe('nameFromPath', () => {
  const cases: Array<[string, string, string]> = [
    ['backslashes', 'C:\\Users\\ayse\\Belgeler', 'Belgeler'],
    ['trailing backslash', 'C:\\Users\\ayse\\Belgeler\\', 'Belgeler'],
    ['slashes', '/home/ayse/Belgeler', 'Belgeler'],
    ['trailing slashes', '/home/ayse/Belgeler//', 'Belgeler'],
    ['mixed separators', 'D:/data\\Fotoğraflar', 'Fotoğraflar'],
    ['root only', '/', ''],
    ['bare name', 'Belgeler', 'Belgeler'],
  ];
  it.each(cases)('%s', (_name, path, want) => {
    expect(nameFromPath(path)).toBe(want);
  });
});

describe('releaseNotesShown', () => {
  const long = 'ş'.repeat(250);
  const cases: Array<[string, string | undefined, string]> = [
    ['short notes as they are', 'Hata düzeltmeleri', 'Hata düzeltmeleri'],
    ['cut to 200 characters', long, 'ş'.repeat(200)],
    ['exactly 200 kept whole', 'a'.repeat(200), 'a'.repeat(200)],
    ['a code-hosting link hides them', 'Ayrıntılar: https://github.com/x/y/releases', ''],
    ['the domain in any case hides them', 'see GitHub.com', ''],
    ['the domain past the cut still hides them', `${'a'.repeat(210)} github.com`, ''],
    ['missing', undefined, ''],
  ];
  it.each(cases)('%s', (_name, notes, want) => {
    expect(releaseNotesShown(notes)).toBe(want);
  });
});

describe('transferStep', () => {
  const t0 = 1_000_000;
  const cases: Array<[string, { bytes: number; rate: number; sum: number; dtMs: number }, number]> = [
    ['bytes grew over more than half a second', { bytes: 1000, rate: 0, sum: 4000, dtMs: 1500 }, 2000],
    ['rounded to whole bytes', { bytes: 0, rate: 0, sum: 1000, dtMs: 3000 }, 333],
    ['too soon keeps the rate', { bytes: 1000, rate: 77, sum: 9000, dtMs: 400 }, 77],
    ['no growth within three seconds keeps the rate', { bytes: 5000, rate: 77, sum: 5000, dtMs: 2500 }, 77],
    ['no growth for over three seconds stops it', { bytes: 5000, rate: 77, sum: 5000, dtMs: 3500 }, 0],
    ['a shrinking sum after a pass ended stops it', { bytes: 5000, rate: 77, sum: 0, dtMs: 4000 }, 0],
  ];
  it.each(cases)('%s', (_name, c, want) => {
    const step = transferStep({ bytes: c.bytes, timeMs: t0 }, c.rate, c.sum, t0 + c.dtMs);
    expect(step.rate).toBe(want);
    expect(step.tracker).toEqual({ bytes: c.sum, timeMs: t0 + c.dtMs });
  });
});

describe('pollDelay', () => {
  it('polls every second for ten seconds, then every five', () => {
    const delays = Array.from({ length: 13 }, (_, n) => pollDelay(n));
    expect(delays).toEqual([...Array(10).fill(1000), 5000, 5000, 5000]);
  });
});

// A hand-driven clock: advance() fires due timers in order.
function fakeClock() {
  let now = 0;
  let seq = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  const clock: Clock & { advance(ms: number): void } = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = ++seq;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(h) {
      timers.delete(h as number);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
  };
  return clock;
}

describe('debounced', () => {
  it('turns a burst into one call at once and one after 800 ms', () => {
    const clock = fakeClock();
    const calls: number[] = [];
    const d = debounced(() => calls.push(clock.now()), 800, clock);
    for (let i = 0; i < 5; i++) {
      d.trigger();
      clock.advance(20);
    }
    expect(calls).toEqual([0]);
    clock.advance(2000);
    expect(calls).toEqual([0, 800]);
  });

  it('calls at once again when the wait has passed since the last call', () => {
    const clock = fakeClock();
    const calls: number[] = [];
    const d = debounced(() => calls.push(clock.now()), 800, clock);
    d.trigger();
    clock.advance(800);
    d.trigger();
    clock.advance(900);
    d.trigger();
    expect(calls).toEqual([0, 800, 1700]);
  });

  it('counts the wait from the delayed call, not from the burst', () => {
    const clock = fakeClock();
    const calls: number[] = [];
    const d = debounced(() => calls.push(clock.now()), 800, clock);
    d.trigger();
    clock.advance(500);
    d.trigger();
    clock.advance(400); // the delayed call ran at 800
    d.trigger(); // 100 ms after it: scheduled for 1600
    clock.advance(1000);
    expect(calls).toEqual([0, 800, 1600]);
  });

  it('cancel drops a scheduled call', () => {
    const clock = fakeClock();
    const calls: number[] = [];
    const d = debounced(() => calls.push(clock.now()), 800, clock);
    d.trigger();
    d.trigger();
    d.cancel();
    clock.advance(2000);
    expect(calls).toEqual([0]);
  });
});

function folder(over: Partial<FolderInfo>): FolderInfo {
  return {
    id: 'k', label: 'L', path: '/p', read_only: false, paused: false, state: 'idle', file_count: 0,
    total_size: 0, last_scan: 0, error: '', share_key: 'k', connected_peers: 0, sync_total: 0, sync_done: 0,
    sync_bytes: 0, sync_total_bytes: 0, auto_accept_peers: true, ...over,
  };
}

describe('justFinished', () => {
  const cases: Array<[string, { state: string; total: number } | undefined, string, boolean, Partial<FolderInfo>?]> = [
    ['syncing with work to idle', { state: 'syncing', total: 3 }, 'idle', true],
    ['to idle but with a problem code', { state: 'syncing', total: 3 }, 'idle', false, { problem: 'disk_full' }],
    ['to idle but with local changes', { state: 'scanning', total: 2 }, 'idle', false,
      { read_only: true, local_changes: 1 }],
    ['scanning with work to idle', { state: 'scanning', total: 1 }, 'idle', true],
    ['syncing without work', { state: 'syncing', total: 0 }, 'idle', false],
    ['still syncing', { state: 'syncing', total: 3 }, 'syncing', false],
    ['ended in error', { state: 'syncing', total: 3 }, 'error', false],
    ['first sight', undefined, 'idle', false],
  ];
  it.each(cases)('%s', (_name, prev, state, want, over) => {
    expect(justFinished(prev, folder({ state, ...over }))).toBe(want);
  });
});

describe('texts built from folders', () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  it.each([
    ['idle with last scan', folder({ file_count: 3, total_size: 1536, last_scan: now / 1000 - 120 }),
      '3 dosya · 1.5 KB · 2 dk once'],
    ['syncing with bytes planned', folder({ state: 'syncing', file_count: 1, total_size: 1024, sync_total: 2,
      sync_done: 1, sync_bytes: MB, sync_total_bytes: 2 * MB }), '1 dosya · 1 KB · 1 MB / 2 MB'],
    ['scanning with only files planned', folder({ state: 'scanning', sync_total: 4, sync_done: 1 }),
      '0 dosya · 0 B · 1/4'],
  ] as Array<[string, FolderInfo, string]>)('row detail: %s', (_name, f, want) => {
    expect(folderRowDetail(f, now)).toBe(want);
  });

  it('status bar sums all folders while any is busy', () => {
    const fs = [
      folder({ state: 'syncing', sync_total: 3, sync_done: 1, sync_bytes: 512, sync_total_bytes: KB }),
      folder({ state: 'idle', sync_total: 1, sync_done: 1, sync_bytes: 512, sync_total_bytes: KB }),
    ];
    expect(statusText(fs, 0)).toBe('Senkronize ediliyor... 2/4 dosya · 1 KB / 2 KB');
    expect(statusText(fs, 1536)).toBe('Senkronize ediliyor... 2/4 dosya · 1 KB / 2 KB · 1.5 KB/s');
  });

  it('status bar shows the latest scan when nothing runs, and nothing before any scan', () => {
    const at = new Date(2026, 2, 7, 8, 5, 9).getTime() / 1000;
    expect(statusText([folder({ last_scan: at - 50 }), folder({ last_scan: at })], 0))
      .toBe('Son senkronizasyon: 07.03.2026 08:05:09');
    expect(statusText([folder({})], 0)).toBe('');
  });
});

describe('theme', () => {
  const store = (entries: Record<string, string>) => (k: string) => entries[k] ?? null;
  it.each([
    ['nothing stored follows the system', {}, 'system'],
    ['the current key', { 'velkaris-theme': 'dark' }, 'dark'],
    ['the old key as a fallback', { 'tulvamesh-theme': 'light' }, 'light'],
    ['the current key wins', { 'velkaris-theme': 'light', 'tulvamesh-theme': 'dark' }, 'light'],
    ['a value of no theme is passed over', { 'velkaris-theme': 'blue', 'tulvamesh-theme': 'dark' }, 'dark'],
  ] as Array<[string, Record<string, string>, string]>)('%s', (_name, entries, want) => {
    expect(readTheme(store(entries))).toBe(want);
  });

  it('system resolves by the OS preference', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('light', true)).toBe('light');
  });
});

describe('folder problems', () => {
  const cases: Array<[string, string, string]> = [
    ['marker_missing', 'Klasör işareti eksik: disk takılı mı?', 'folder marker missing: is the disk mounted?'],
    ['path_refused', 'Bu klasör yoluna izin verilmiyor: veri dizininin ya da başka bir klasörün içinde',
      'folder path not allowed: it lies inside the data directory or another folder'],
    ['disk_full', 'Yeterli boş disk alanı yok', 'not enough free disk space'],
    ['a_code_from_a_newer_program', 'Klasör eşitlenemiyor', 'folder cannot be synced'],
  ];
  it.each(cases)('%s has its text and is never shown up to date', (code, tr, en) => {
    expect(problemText(code)).toBe(tr);
    expect(problemText(code, 'en')).toBe(en);
    // The engine may still report idle for a moment after the code was set.
    for (const state of ['idle', 'error', '']) {
      const f = folder({ state, problem: code, error: 'klasor isareti yok: /mnt/usb' });
      expect(shownState(f)).toBe('error');
      expect(stateLabel(shownState(f))).toBe('Hata');
      expect(stateColour(shownState(f))).toBe('red');
      expect(rowWarning(f)).toBe(tr);
      expect(problems(f)).toEqual([tr, 'klasor isareti yok: /mnt/usb']);
    }
  });

  it('no code, no problem text; a scan error and sync errors read as before', () => {
    expect(problemText(undefined)).toBe('');
    expect(problemText('')).toBe('');
    const f = folder({ error: 'stat: izin yok', sync_errors: ['a.txt: okunamadı'] });
    expect(shownState(f)).toBe('idle');
    expect(rowWarning(f)).toBe('Klasöre erişilemiyor');
    expect(problems(f)).toEqual(['Klasöre erişilemiyor: stat: izin yok', 'a.txt: okunamadı']);
    expect(rowWarning(folder({ sync_errors: ['x', 'y'] }))).toBe('2 sorun');
    expect(rowWarning(folder({ sync_errors: null }))).toBe('');
  });

  it('the engine text is not repeated when it says the same as the code', () => {
    const text = problemText('disk_full');
    expect(problems(folder({ problem: 'disk_full', error: text, sync_errors: ['b: yazılamadı'] })))
      .toEqual([text, 'b: yazılamadı']);
  });
});

describe('local changes', () => {
  const cases: Array<[string, Partial<FolderInfo>, number, string]> = [
    ['read-only with changes, engine idle', { read_only: true, local_changes: 3 }, 3, 'error'],
    ['read-only with one change, engine state empty', { read_only: true, local_changes: 1, state: '' }, 1, 'error'],
    ['read-only with changes while pulling', { read_only: true, local_changes: 2, state: 'syncing' }, 2, 'syncing'],
    ['read-only without the field', { read_only: true }, 0, 'idle'],
    ['a count on a writable folder means nothing', { read_only: false, local_changes: 4 }, 0, 'idle'],
    ['a negative count', { read_only: true, local_changes: -1 }, 0, 'idle'],
  ];
  it.each(cases)('%s', (_name, over, count, state) => {
    const f = folder(over);
    expect(localChangeCount(f)).toBe(count);
    expect(shownState(f)).toBe(state);
    if (count > 0) expect(stateLabel(shownState(f))).not.toBe('Guncel');
  });

  it('counts in both languages', () => {
    expect(localChangesText(3)).toBe('3 yerel değişiklik');
    expect(localChangesText(1)).toBe('1 yerel değişiklik');
    expect(localChangesText(3, 'en')).toBe('3 local changes');
    expect(localChangesText(1, 'en')).toBe('1 local change');
  });

  it.each([
    ['modified', 'değiştirildi', 'modified'],
    ['created', 'eklendi', 'created'],
    ['deleted', 'silindi', 'deleted'],
    ['renamed', 'renamed', 'renamed'],
  ])('kind %s', (kind, tr, en) => {
    expect(changeKindText(kind)).toBe(tr);
    expect(changeKindText(kind, 'en')).toBe(en);
  });
});

describe('shareKeyFrom', () => {
  const key = '0123456789abcdef0123456789abcdef';
  const cases: Array<[string, string, string | null]> = [
    ['a key as shared', key, key],
    ['surrounding blanks, tabs and a line break from pasting', ` \t${key}\n `, key],
    ['upper case is the same key', key.toUpperCase(), key],
    ['empty', '', null],
    ['only blanks', '   ', null],
    ['one character short', key.slice(1), null],
    ['one character long', `${key}0`, null],
    ['a letter past f', `${key.slice(0, 31)}g`, null],
    ['a blank inside', `${key.slice(0, 16)} ${key.slice(16, 31)}`, null],
    ['a dash inside', `${key.slice(0, 16)}-${key.slice(16)}`, null],
    ['a link instead of a key', `https://example.org/j/${key}`, null],
    ['full-width digits', '０'.repeat(32), null],
  ];
  it.each(cases)('%s', (_name, raw, want) => {
    expect(shareKeyFrom(raw)).toBe(want);
  });
});

describe('transferPercent', () => {
  const cases: Array<[string, number, number, number]> = [
    ['not started', 0, 1000, 0],
    ['a third, rounded down', 333, 1000, 33],
    ['all but one byte is not done', 999, 1000, 99],
    ['done', 1000, 1000, 100],
    ['more counted than asked (a block sent again)', 1500, 1000, 100],
    ['nothing to move', 0, 0, 100],
  ];
  it.each(cases)('%s', (_name, done, total, want) => {
    expect(transferPercent(done, total)).toBe(want);
  });
});

describe('transfersOf', () => {
  it("keeps one device's transfers, what comes from it first, each side in order", () => {
    const all = [
      { peer: 'A', direction: 'upload', path: 'u1' },
      { peer: 'B', direction: 'download', path: 'b' },
      { peer: 'A', direction: 'download', path: 'd1' },
      { peer: 'A', direction: 'upload', path: 'u2' },
      { peer: 'A', direction: 'download', path: 'd2' },
    ];
    expect(transfersOf(all, 'A').map((t) => t.path)).toEqual(['d1', 'd2', 'u1', 'u2']);
    expect(transfersOf(all, 'C')).toEqual([]);
  });
});
