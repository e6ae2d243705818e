// The network's state as GetConnectionInfo tells it, in a few words.
import { t, type Lang } from './i18n';

export interface NetSummary {
  level: 'ok' | 'partial' | 'off';
  connected: number;
  lines: string[];
}

function flag(info: Record<string, unknown>, key: string): boolean | undefined {
  const v = info[key];
  return typeof v === 'boolean' ? v : undefined;
}

export function listenAddrs(info: Record<string, unknown> | null): string[] {
  const v = info?.listen_addrs;
  return Array.isArray(v) ? v.filter((a): a is string => typeof a === 'string') : [];
}

// Each known piece of state is told; keys the program does not send are left out.
export function netSummary(info: Record<string, unknown> | null, lang: Lang): NetSummary {
  if (!info || info.status === 'offline') return { level: 'off', connected: 0, lines: [t(lang, 'offline')] };
  const connected = Number(info.connected_cnt) || 0;
  const lines = [`${t(lang, 'connectedDevices')}: ${connected}`];
  const parts: Array<[string, boolean | undefined, 'ready' | 'connected']> = [
    ['mdns', flag(info, 'mdns') ?? flag(info, 'mdns_ok'), 'ready'],
    ['dht', flag(info, 'dht_ready'), 'ready'],
    ['signaling', flag(info, 'signaling_ok'), 'connected'],
  ];
  let known = 0;
  let good = 0;
  for (const [key, v, kind] of parts) {
    if (v === undefined) continue;
    known++;
    if (v) good++;
    const word = kind === 'ready' ? t(lang, v ? 'ready' : 'notReady') : t(lang, v ? 'connectedWord' : 'notConnectedWord');
    lines.push(`${t(lang, key as 'mdns' | 'dht' | 'signaling')}: ${word}`);
  }
  const addrs = listenAddrs(info);
  lines.push(`${t(lang, 'listenAddrs')}: ${addrs.length ? addrs.length : t(lang, 'none')}`);
  const level = addrs.length === 0 ? 'off' : known > 0 && good < known ? 'partial' : 'ok';
  return { level, connected, lines };
}
