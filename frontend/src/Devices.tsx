import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from './api';
import { copyText, on } from './bridge';
import { useFlash } from './hooks';
import { IconCheck, IconCopy, IconDevices, IconSpinner, IconX } from './icons';
import { useLang, useT } from './lang';
import { connectionKind, debounced, localDateTime, shortPeerId, sizeText, transferPercent, transfersOf } from './logic';
import type { DeviceEntry, DeviceInfo, TransferInfo } from './types';

const events = ['folders:updated', 'peer:connected', 'peer:disconnected', 'bridge:reconnected'];

// Every device this one knows, each once; one waiting for approval is shown with
// the folders it waits for and can be approved for each right here.
export function Devices({ device, onChanged }: { device: DeviceInfo; onChanged(): void }) {
  const lang = useLang();
  const tr = useT();
  const [devices, setDevices] = useState<DeviceEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [addr, setAddr] = useState('');
  const [ownAddr, setOwnAddr] = useState('');
  const [connecting, setConnecting] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [copied, flash] = useFlash(1500);
  const [moving, setMoving] = useState<TransferInfo[]>([]);

  const refresh = () => {
    api.getDevices().then((l) => { setDevices(l); setLoaded(true); }, () => {});
    api.getNodeAddr().then((a) => setOwnAddr(String(a ?? '')), () => {});
  };
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  useEffect(() => {
    refreshRef.current();
    const h = setInterval(() => refreshRef.current(), 5000);
    // What moves changes by the second; the list of devices does not.
    const readMoving = () => api.getTransfers().then(setMoving, () => {});
    readMoving();
    const m = setInterval(readMoving, 1000);
    const d = debounced(() => refreshRef.current());
    const offs = events.map((n) => on(n, () => d.trigger()));
    return () => {
      clearInterval(h);
      clearInterval(m);
      d.cancel();
      offs.forEach((off) => off());
    };
  }, []);

  const decide = (folderId: string, peerId: string, approve: boolean) => {
    const done = () => { refresh(); onChanged(); };
    (approve ? api.approvePeer(folderId, peerId) : api.rejectPeer(folderId, peerId)).then(done, done);
  };

  const connect = async (ev: Event) => {
    ev.preventDefault();
    if (!addr.trim()) return;
    setConnecting(true);
    setNote(null);
    try {
      await api.connectToPeer(addr.trim());
      setNote({ ok: true, text: tr('connectedOk') });
      setAddr('');
      refresh();
    } catch (err) {
      setNote({ ok: false, text: tr('connectFailed') + errorText(err) });
    } finally {
      setConnecting(false);
    }
  };

  return (
    <section class="devices" aria-labelledby="devices-title">
      <div class="list-title"><h2 id="devices-title">{tr('devicesTitle')}</h2></div>

      <div class="card">
        <div class="field-label">{tr('thisDevice')}</div>
        <div class="peer-name">{device.name}</div>
        <div class="row-gap">
          <code class="mono small device-id" title={ownAddr || device.id}>{ownAddr || device.id || '...'}</code>
          <button class="icon-btn" title={tr('copy')} aria-label={tr('copy')} disabled={!ownAddr && !device.id}
            onClick={() => { void copyText(ownAddr || device.id).catch(() => {}); flash(); }}>
            {copied ? <IconCheck size={15} class="green" /> : <IconCopy size={15} />}
          </button>
        </div>
      </div>

      <form class="card" onSubmit={connect}>
        <label class="field-label" for="peer-addr">{tr('addByAddress')}</label>
        <div class="row-gap">
          <input id="peer-addr" class="input mono" value={addr} placeholder={tr('addressPlaceholder')} spellcheck={false}
            onInput={(ev) => setAddr((ev.target as HTMLInputElement).value)} />
          <button type="submit" class="btn btn-primary" disabled={connecting || !addr.trim()}>
            {connecting ? <><IconSpinner size={13} /> {tr('connecting')}</> : tr('connect')}
          </button>
        </div>
        {note && <div class={`note ${note.ok ? 'green' : 'red'}`} role="status">{note.text}</div>}
      </form>

      {!loaded ? (
        <div class="centre"><IconSpinner size={22} class="accent" /></div>
      ) : !devices.length ? (
        <div class="empty-small muted">{tr('noDevices')}</div>
      ) : (
        <ul class="rows device-list">
          {devices.map((d) => {
            const kind = connectionKind(d.address);
            const waiting = d.waiting ?? [];
            const folders = d.folders ?? [];
            return (
              <li class={`peer-row device-row ${waiting.length ? 'pending-row' : ''}`} key={d.id} data-device={d.id}>
                <IconDevices size={18} class={waiting.length ? 'yellow' : 'muted'} />
                <div class="peer-main">
                  <div class="peer-name" title={d.name}>{d.name}</div>
                  <div class="muted small mono" title={d.id}>{shortPeerId(d.id)}</div>
                  <div class="small dim">
                    {folders.length ? tr('sharedFolders') + folders.map((f) => f.label).join(', ') : tr('noSharedFolders')}
                  </div>
                  {(d.connected || transfersOf(moving, d.id).length > 0) && (
                    <Moving list={transfersOf(moving, d.id)} />
                  )}
                  {waiting.map((f) => (
                    <div class="row-gap small waiting-line" key={f.id}>
                      <span class="yellow">{tr('waitsFor')}{f.label}</span>
                      <button class="icon-btn approve" title={tr('approve')} aria-label={`${tr('approve')}: ${d.name} · ${f.label}`}
                        onClick={() => decide(f.id, d.id, true)}><IconCheck size={15} /></button>
                      <button class="icon-btn danger" title={tr('reject')} aria-label={`${tr('reject')}: ${d.name} · ${f.label}`}
                        onClick={() => decide(f.id, d.id, false)}><IconX size={15} /></button>
                    </div>
                  ))}
                </div>
                <div class="device-side">
                  <span class="small dim">
                    <span class={`dot dot-inline dot-${d.connected ? 'green' : 'muted'}`} aria-hidden="true" />{' '}
                    {d.connected ? tr('online') : `${tr('lastSeen')}${d.last_seen ? localDateTime(d.last_seen, lang) : tr('neverSeen')}`}
                  </span>
                  {kind && <span class="badge">{tr(kind)}</span>}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

// The files moving between this device and one other, each with its progress.
function Moving({ list }: { list: TransferInfo[] }) {
  const tr = useT();
  if (!list.length) return <div class="small dim transfers-none">{tr('nothingMoving')}</div>;
  return (
    <ul class="transfers" aria-label={tr('transfersOf')}>
      {list.map((t) => {
        const percent = transferPercent(t.done, t.total);
        const way = t.direction === 'download' ? tr('fetchingFrom') : tr('sendingTo');
        return (
          <li class="transfer" key={`${t.direction}:${t.folder_id}:${t.path}`} data-path={t.path} data-direction={t.direction}>
            <div class="row-gap small">
              <span class={t.direction === 'download' ? 'accent' : 'green'} title={way} aria-label={way}>
                {t.direction === 'download' ? '↓' : '↑'}
              </span>
              <span class="transfer-path mono" title={`${t.folder_label}: ${t.path}`}>{t.path}</span>
              <span class="dim">{t.folder_label}</span>
              <span class="dim transfer-figures">{`${percent}% · ${sizeText(t.done)} / ${sizeText(t.total)}`}</span>
            </div>
            <div class="bar bar-thin" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}
              aria-label={`${way}: ${t.path}`}>
              <div class="bar-value" style={{ width: `${percent}%` }} />
            </div>
          </li>
        );
      })}
    </ul>
  );
}
