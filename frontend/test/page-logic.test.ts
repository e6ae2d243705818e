// What the page concludes from the program's answers: a folder's condition,
// the time left, the rate, the files shown, the network in a few words, and
// that every text exists in both languages.
import { describe, expect, it } from 'vitest';
import { t, type TextKey } from '../src/i18n';
import {
  connectionKind, durationText, updateCheckFailedText, filterFiles, folderCondition, rateOver, secondsLeft, sortFiles, visibleRange, type ConditionKind,
  type RateWindow,
} from '../src/logic';
import { netSummary } from '../src/net';
import type { FileDetail, FolderInfo, FolderSummary } from '../src/types';

function folder(p: Partial<FolderInfo>): FolderInfo {
  return {
    id: 'k', label: 'L', path: '/p', read_only: false, paused: false, state: 'idle', file_count: 0, total_size: 0,
    last_scan: 0, error: '', share_key: 'k', connected_peers: 0, sync_total: 0, sync_done: 0, sync_bytes: 0,
    sync_total_bytes: 0, auto_accept_peers: true, ...p,
  };
}

const met: FolderSummary = { id: 'k', known_peers: 1, conflicts: 0 };

describe('folderCondition', () => {
  const cases: Array<[string, FolderInfo, FolderSummary | undefined, ConditionKind, string, string]> = [
    ['idle with a device met', folder({}), met, 'state', 'Guncel', 'Up to date'],
    ['paused beats everything', folder({ paused: true, problem: 'disk_full', sync_errors: ['x'] }), met, 'paused',
      'Duraklatildi', 'Paused'],
    ['marker missing', folder({ problem: 'marker_missing' }), met, 'problem', 'Hata', 'Error'],
    ['scan error', folder({ error: 'permission denied' }), met, 'problem', 'Hata', 'Error'],
    ['read-only with local changes', folder({ read_only: true, local_changes: 2 }), met, 'localChanges', 'Hata', 'Error'],
    ['local changes of a folder that is not read-only do not count', folder({ local_changes: 2 }), met, 'state',
      'Guncel', 'Up to date'],
    ['sync errors, counted', folder({ sync_errors: ['a', 'b'] }), met, 'syncErrors', '2 sorun', '2 problems'],
    ['one sync error', folder({ sync_errors: ['a'] }), met, 'syncErrors', '1 sorun', '1 problem'],
    ['conflicts, counted', folder({}), { ...met, conflicts: 3 }, 'conflicts', '3 cakisma', '3 conflicts'],
    ['every device that answered keeps it waiting', folder({}), { ...met, awaiting_approval_since: 1700000000 },
      'awaitingApproval', 'Onay bekleniyor', 'Waiting for approval'],
    ['waiting for approval before its conflicts', folder({}),
      { ...met, conflicts: 1, awaiting_approval_since: 1700000000 }, 'awaitingApproval', 'Onay bekleniyor',
      'Waiting for approval'],
    ['its own errors before the approval', folder({ sync_errors: ['a'] }), { ...met, awaiting_approval_since: 1 },
      'syncErrors', '1 sorun', '1 problem'],
    ['approved again: no longer waiting', folder({}), { ...met, awaiting_approval_since: 0 }, 'state', 'Guncel',
      'Up to date'],
    ['never met a device', folder({}), { ...met, known_peers: 0 }, 'waitingDevices', 'Cihaz bekleniyor',
      'Waiting for devices'],
    ['busy shows its work, not the waiting', folder({ state: 'syncing' }), { ...met, known_peers: 0 }, 'busy',
      'Senkronize ediliyor...', 'Syncing...'],
    ['no summary yet: the engine state', folder({}), undefined, 'state', 'Guncel', 'Up to date'],
    ['engine has no status yet', folder({ state: '' }), { ...met, known_peers: 0 }, 'state', '—', '—'],
  ];
  it.each(cases)('%s', (_name, f, summary, kind, tr, en) => {
    expect(folderCondition(f, summary, 'tr')).toMatchObject({ kind, label: tr });
    expect(folderCondition(f, summary, 'en')).toMatchObject({ kind, label: en });
  });

  it('says since when it waits for approval, in the chosen language', () => {
    const since = Date.UTC(2026, 0, 2, 12, 0, 0) / 1000;
    const c = folderCondition(folder({}), { ...met, awaiting_approval_since: since }, 'en');
    expect(c.tip).toContain('Waiting since 2026-01-0');
    expect(folderCondition(folder({}), { ...met, awaiting_approval_since: since }, 'tr').tip).toContain('onaylamadi');
  });

  it('is never up to date while anything above holds', () => {
    for (const [, f, s, kind] of cases) {
      if (kind === 'state' || kind === 'busy') continue;
      expect(folderCondition(f, s, 'tr').label).not.toBe('Guncel');
    }
  });
});

describe('time left', () => {
  it.each([
    ['unknown rate', 1000, 0, null],
    ['nothing left', 0, 100, null],
    ['rounds up', 1001, 100, 11],
  ] as Array<[string, number, number, number | null]>)('%s', (_n, bytes, rate, want) => {
    expect(secondsLeft(bytes, rate)).toBe(want);
  });
  it.each([
    [45, '45 sn', '45 s'],
    [61, '2 dk', '2 min'],
    [3600, '1 sa', '1 h'],
    [3700, '1 sa 2 dk', '1 h 2 min'],
  ] as Array<[number, string, string]>)('%i s', (s, tr, en) => {
    expect(durationText(s, 'tr')).toBe(tr);
    expect(durationText(s, 'en')).toBe(en);
  });
});

describe('rateOver', () => {
  it('spreads bursts over the window and starts again when a pass starts over', () => {
    const w: RateWindow = { samples: [] };
    expect(rateOver(w, 0, 0)).toBe(0);
    expect(rateOver(w, 1000, 1000)).toBe(1000);
    expect(rateOver(w, 1000, 2000)).toBe(500);
    expect(rateOver(w, 4000, 4000)).toBe(1000);
    // past the window, old samples go
    expect(rateOver(w, 4000, 20000)).toBe(0);
    // a smaller count is a new pass, not a negative rate
    expect(rateOver(w, 10, 21000)).toBe(0);
    expect(rateOver(w, 2010, 23000)).toBe(1000);
  });
});

describe('files shown', () => {
  const f = (path: string, size: number, mod: number, dir = false): FileDetail =>
    ({ path, name: path, size, mod_time: mod, is_dir: dir });
  const files = [f('b.txt', 30, 1), f('a.txt', 10, 3), f('z', 0, 0, true), f('İzmir/ılık.md', 20, 2), f('c', 0, 0, true)];
  it.each([
    ['path', false, ['c', 'z', 'a.txt', 'b.txt', 'İzmir/ılık.md']],
    ['path', true, ['z', 'c', 'İzmir/ılık.md', 'b.txt', 'a.txt']],
    ['size', false, ['c', 'z', 'a.txt', 'İzmir/ılık.md', 'b.txt']],
    ['date', true, ['z', 'c', 'a.txt', 'İzmir/ılık.md', 'b.txt']],
  ] as Array<['path' | 'size' | 'date', boolean, string[]]>)('sorted by %s, descending %s', (key, desc, want) => {
    expect(sortFiles(files, key, desc).map((x) => x.path)).toEqual(want);
  });
  it.each([
    ['', 5],
    ['TXT', 2],
    ['izmir', 1],
    ['ILIK', 1],
    ['  b.t  ', 1],
    ['nothing', 0],
  ] as Array<[string, number]>)('query %j', (q, n) => {
    expect(filterFiles(sortFiles(files, 'path', false), q)).toHaveLength(n);
  });
  it('does not change the list it is given', () => {
    const before = files.map((x) => x.path);
    sortFiles(files, 'size', true);
    expect(files.map((x) => x.path)).toEqual(before);
  });
});

describe('visibleRange', () => {
  it.each([
    ['top', 0, 300, 30, 1000, { start: 0, end: 20 }],
    ['middle', 3000, 300, 30, 1000, { start: 90, end: 120 }],
    ['bottom is clamped', 29700, 300, 30, 1000, { start: 980, end: 1000 }],
    ['short list', 0, 300, 30, 3, { start: 0, end: 3 }],
    ['empty', 0, 300, 30, 0, { start: 0, end: 0 }],
  ] as Array<[string, number, number, number, number, { start: number; end: number }]>)('%s', (_n, top, h, row, n, want) => {
    expect(visibleRange(top, h, row, n)).toEqual(want);
  });
});

describe('netSummary', () => {
  it('tells only the pieces the program reports', () => {
    const s = netSummary({ connected_cnt: 2, listen_addrs: ['/ip4/127.0.0.1/tcp/1'], signaling_ok: true }, 'en');
    expect(s.level).toBe('ok');
    expect(s.lines).toEqual(['Connected devices: 2', 'Signaling server: connected', 'Listen addresses: 1']);
  });
  it.each([
    ['offline before the node runs', { status: 'offline' }, 'off'],
    ['no answer yet', null, 'off'],
    ['nothing to listen on', { connected_cnt: 0, listen_addrs: [] }, 'off'],
    ['DHT not ready yet', { listen_addrs: ['a'], dht_ready: false, signaling_ok: true }, 'partial'],
    ['all ready', { listen_addrs: ['a'], dht_ready: true, signaling_ok: true, mdns: true }, 'ok'],
  ] as Array<[string, Record<string, unknown> | null, string]>)('%s', (_n, info, level) => {
    expect(netSummary(info, 'tr').level).toBe(level);
  });
});

describe('texts', () => {
  it('every text has both languages, and English has no Turkish letters', async () => {
    const mod = await import('../src/i18n');
    const keys = Object.keys(mod.allTexts) as TextKey[];
    for (const k of keys) {
      expect(t('tr', k), k).not.toBe('');
      expect(t('en', k), k).not.toMatch(/[çğıİöşüÇĞÖŞÜ]/);
    }
    expect(keys.length).toBeGreaterThan(100);
  });
});

describe('connectionKind', () => {
  it.each([
    ['', null],
    ['/ip4/192.168.1.5/tcp/22000', 'kindLan'],
    ['/ip4/10.1.2.3/udp/22000/quic-v1', 'kindLan'],
    ['/ip4/172.20.0.1/tcp/1', 'kindLan'],
    ['/ip4/172.32.0.1/tcp/1', 'kindDirect'],
    ['/ip4/198.18.0.7/tcp/22000', 'kindDirect'],
    ['/ip6/fe80::1/tcp/1', 'kindLan'],
    ['/ip4/198.18.0.7/tcp/4001/p2p/12D3KooWRelay/p2p-circuit', 'kindRelayed'],
  ] as Array<[string, string | null]>)('%j', (addr, want) => {
    expect(connectionKind(addr)).toBe(want);
  });
});

describe('updateCheckFailedText', () => {
  it.each([
    ['check for update: Could not resolve host: updates.example', 'en', 'The update server could not be reached; this device may be offline. Details: '],
    ['fetch: Couldn\'t connect to server', 'tr', 'Güncelleme sunucusuna ulaşılamadı; bu cihaz çevrimdışı olabilir. Ayrıntı: '],
    ['read response: Timeout was reached', 'en', 'The update server could not be reached; this device may be offline. Details: '],
    ['bad status 500', 'en', 'Update check failed: '],
    ['bad status 500', 'tr', 'Güncelleme kontrolü başarısız: '],
  ] as Array<[string, 'tr' | 'en', string]>)('%s (%s)', (err, lang, head) => {
    expect(updateCheckFailedText(err, lang)).toBe(head + err);
  });
});
