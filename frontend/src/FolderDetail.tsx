import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from './api';
import { copyText, on } from './bridge';
import { useFlash, useNow } from './hooks';
import { t } from './i18n';
import {
  IconBack, IconCheck, IconCopy, IconDevices, IconFile, IconFolder, IconSpinner, IconWarning, IconX,
} from './icons';
import {
  changeKindText, debounced, fileDate, isBusy, localChangeCount, localChangesText, problems, relativeTime,
  shortPeerId, shownState, sizeText, stateColour, stateLabel, turkishDateTime,
} from './logic';
import { QrCode } from './Qr';
import type { FileDetail, FileVersion, FolderInfo, FolderPeerInfo, LocalChange, PendingPeerInfo } from './types';

const detailEvents = ['folders:updated', 'peer:connected', 'peer:disconnected'];
const detailPollMs = 5000;

type Tab = 'files' | 'peers' | 'versions' | 'share';

interface Props {
  folderId: string;
  initial: FolderInfo | undefined;
  onBack(): void;
}

export function FolderDetail({ folderId, initial, onBack }: Props) {
  const [folder, setFolder] = useState<FolderInfo | undefined>(initial);
  const [files, setFiles] = useState<FileDetail[]>([]);
  const [peers, setPeers] = useState<FolderPeerInfo[]>([]);
  const [pending, setPending] = useState<PendingPeerInfo[]>([]);
  const [versions, setVersions] = useState<FileVersion[]>([]);
  const [changes, setChanges] = useState<LocalChange[]>([]);
  const [sent, setSent] = useState(false);
  const [tab, setTab] = useState<Tab>('files');
  const now = useNow(1000);

  // Each list fills as its own answer arrives; a failed call keeps what was shown.
  const refresh = () => {
    setSent(true);
    api.getFolderFiles(folderId).then(setFiles, () => {});
    api.getFolderPeers(folderId).then(setPeers, () => {});
    api.getPendingPeers(folderId).then(setPending, () => {});
    api.getFileVersions(folderId).then(setVersions, () => {});
    api.getFolders().then((list) => {
      const fresh = list.find((f) => f.id === folderId);
      if (!fresh) return;
      setFolder(fresh);
      if (localChangeCount(fresh) > 0) api.getLocalChanges(folderId).then(setChanges, () => {});
      else setChanges([]);
    }, () => {});
  };
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    refreshRef.current();
    const h = setInterval(() => refreshRef.current(), detailPollMs);
    const d = debounced(() => refreshRef.current());
    const offs = detailEvents.map((name) => on(name, () => d.trigger()));
    return () => {
      clearInterval(h);
      d.cancel();
      offs.forEach((off) => off());
    };
  }, [folderId]);

  if (!folder) {
    return (
      <section class="detail">
        <button class="btn btn-ghost" onClick={onBack}><IconBack size={16} /></button>
      </section>
    );
  }

  const connected = peers.filter((p) => p.connected).length;
  const fileCount = files.filter((f) => !f.is_dir).length;
  const issues = problems(folder);
  const state = shownState(folder);
  const changeCount = localChangeCount(folder);
  const busyWithFiles = isBusy(folder.state) && (folder.sync_total || 0) > 0;
  const filesPercent = folder.sync_total > 0 ? Math.min(100, Math.round((folder.sync_done / folder.sync_total) * 100)) : 0;

  return (
    <section class="detail">
      <div class="detail-head">
        <button class="icon-btn back" onClick={onBack} aria-label="geri"><IconBack size={18} /></button>
        <div class="detail-title">
          <h2 class="label-text">{folder.label}</h2>
          <div class="muted small folder-path">{folder.path}</div>
        </div>
        <span class="detail-state">
          <span class={`dot dot-inline dot-${stateColour(state)}`} />
          <span class="state-label">{stateLabel(state)}</span>
        </span>
        <span class={`peer-badge ${connected > 0 ? 'green' : 'red'}`}>
          <IconDevices size={12} />
          {connected > 0 ? `${connected} es bagli` : 'baglanti yok'}
        </span>
      </div>

      <div class="figures">
        <Figure name="Dosya" value={String(fileCount)} />
        <Figure name="Boyut" value={sizeText(folder.total_size)} />
        <Figure name="Son Tarama" value={relativeTime(folder.last_scan, now)} />
        <Figure name="Es" value={`${connected}/${peers.length}`} />
      </div>

      {busyWithFiles && (
        <div class="panel sync-panel">
          <div class="panel-head"><IconSpinner size={14} class="accent" /> Senkronize ediliyor...</div>
          <div class="small dim">
            {`${folder.sync_done}/${folder.sync_total} dosya · ${sizeText(folder.sync_bytes)} / ${sizeText(folder.sync_total_bytes)}`}
          </div>
          <div class="bar"><div class="bar-value" style={{ width: `${filesPercent}%` }} /></div>
        </div>
      )}

      {issues.length > 0 && (
        <div class="panel problem-panel">
          <div class="panel-head">{`Eşitlenemeyenler (${issues.length})`}</div>
          <ul>{issues.map((p, i) => <li key={i}>{p}</li>)}</ul>
        </div>
      )}

      {changeCount > 0 && (
        <LocalChangesPanel folderId={folder.id} count={changeCount} changes={changes} onChanged={refresh} />
      )}

      <div class="tabs" role="tablist">
        <button role="tab" class={`tab ${tab === 'files' ? 'active' : ''}`} onClick={() => setTab('files')}>
          Dosyalar <span class="count">{files.length}</span>
        </button>
        <button role="tab" class={`tab ${tab === 'peers' ? 'active' : ''}`} onClick={() => setTab('peers')}>
          Esler <span class="count">{peers.length}</span>
        </button>
        <button role="tab" class={`tab ${tab === 'versions' ? 'active' : ''}`} onClick={() => setTab('versions')}>
          {t('tr', 'versions')} <span class="count">{versions.length}</span>
        </button>
        <button role="tab" class={`tab ${tab === 'share' ? 'active' : ''}`} onClick={() => setTab('share')}>
          Paylas
        </button>
      </div>

      <div class="tab-body">
        {!sent ? (
          <div class="centre"><IconSpinner size={22} class="accent" /></div>
        ) : tab === 'files' ? (
          <FilesTab files={files} />
        ) : tab === 'peers' ? (
          <PeersTab folder={folder} peers={peers} pending={pending} onChanged={refresh} />
        ) : tab === 'versions' ? (
          <VersionsTab folderId={folder.id} versions={versions} onChanged={refresh} />
        ) : (
          <ShareTab shareKey={folder.share_key} />
        )}
      </div>
    </section>
  );
}

function Figure({ name, value }: { name: string; value: string }) {
  return (
    <div class="figure">
      <div class="figure-name muted small">{name}</div>
      <div class="figure-value">{value}</div>
    </div>
  );
}

function FilesTab({ files }: { files: FileDetail[] }) {
  if (!files.length) return <div class="empty-small muted">Henuz dosya yok</div>;
  const ordered = [...files.filter((f) => f.is_dir), ...files.filter((f) => !f.is_dir)];
  return (
    <div class="file-list">
      {ordered.map((f) => (
        <div class="file-row" key={`${f.is_dir ? 'd' : 'f'}:${f.path}`}>
          {f.is_dir ? <IconFolder size={15} class="accent" /> : <IconFile size={15} class="muted" />}
          <span class="file-path">{f.path}</span>
          <span class="file-size muted">{f.is_dir ? '--' : sizeText(f.size)}</span>
          <span class="file-date muted">{fileDate(f.mod_time)}</span>
        </div>
      ))}
    </div>
  );
}

interface PeersProps {
  folder: FolderInfo;
  peers: FolderPeerInfo[];
  pending: PendingPeerInfo[];
  onChanged(): void;
}

function PeersTab({ folder, peers, pending, onChanged }: PeersProps) {
  const on = folder.auto_accept_peers;
  return (
    <div class="peers">
      <label class="switch-row" title={on ? 'Otomatik kabul acik' : 'Otomatik kabul kapali'}>
        <span>Yeni esleri otomatik kabul et</span>
        <button role="switch" aria-checked={on} class={`switch ${on ? 'on' : ''}`}
          onClick={() => api.setAutoAcceptPeers(folder.id, !on).then(onChanged, onChanged)}>
          <span class="knob" />
        </button>
      </label>

      {pending.length > 0 && (
        <div class="pending">
          <h3>{`Onay Bekleyenler (${pending.length})`}</h3>
          {pending.map((p) => (
            <div class="peer-row pending-row" key={p.id}>
              <IconDevices size={16} class="yellow" />
              <div class="peer-main">
                <div class="peer-name">{p.name}</div>
                <div class="muted small mono">{shortPeerId(p.id)}</div>
              </div>
              <button class="icon-btn approve" title="Onayla"
                onClick={() => api.approvePeer(folder.id, p.id).then(onChanged, onChanged)}>
                <IconCheck size={16} />
              </button>
              <button class="icon-btn danger" title="Reddet"
                onClick={() => api.rejectPeer(folder.id, p.id).then(onChanged, onChanged)}>
                <IconX size={16} />
              </button>
            </div>
          ))}
        </div>
      )}

      {peers.map((p) => (
        <div class="peer-row" key={p.id}>
          <IconDevices size={16} class="muted" />
          <div class="peer-main">
            <div class="peer-name">{p.name}</div>
            <div class="muted small mono">{shortPeerId(p.id)}</div>
          </div>
          <span class={`dot dot-inline dot-${p.connected ? 'green' : 'red'}`} />
          <span class="small dim">{p.connected ? 'Cevrimici' : `Son: ${p.last_seen || '--'}`}</span>
        </div>
      ))}

      {!peers.length && !pending.length && (
        <div class="empty-small muted">Henuz es yok — paylasim anahtarini paylasarak baslayabilirsiniz</div>
      )}
    </div>
  );
}

interface VersionsProps {
  folderId: string;
  versions: FileVersion[];
  onChanged(): void;
}

function VersionsTab({ folderId, versions, onChanged }: VersionsProps) {
  const [running, setRunning] = useState<string | null>(null);
  const [failure, setFailure] = useState('');

  // One restore at a time, each followed by a fresh list: a restore also keeps the
  // file it replaces as a new entry.
  const restore = async (id: string) => {
    if (running !== null) return;
    setRunning(id);
    setFailure('');
    try {
      await api.restoreFileVersion(folderId, id);
    } catch (err) {
      setFailure(t('tr', 'restoreFailed') + errorText(err));
    } finally {
      setRunning(null);
      onChanged();
    }
  };

  return (
    <div class="versions">
      {failure && <div class="error-box" role="alert">{failure}</div>}
      {!versions.length ? (
        <div class="empty-small muted">{t('tr', 'noVersions')}</div>
      ) : (
        <div class="file-list">
          {versions.map((v) => (
            <div class="file-row version-row-item" key={v.id}>
              <IconFile size={15} class="muted" />
              <span class="file-path">{v.path}</span>
              <span class="file-size muted">{sizeText(v.size)}</span>
              <span class="version-kept muted">{t('tr', 'keptAt') + (v.kept_at ? turkishDateTime(v.kept_at) : '--')}</span>
              <button class="btn btn-small" disabled={running !== null} onClick={() => void restore(v.id)}>
                {running === v.id ? <><IconSpinner size={13} /> {t('tr', 'restoring')}</> : t('tr', 'restore')}
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

interface LocalChangesProps {
  folderId: string;
  count: number;
  changes: LocalChange[];
  onChanged(): void;
}

function LocalChangesPanel({ folderId, count, changes, onChanged }: LocalChangesProps) {
  const [asking, setAsking] = useState(false);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState('');

  const revert = async () => {
    setRunning(true);
    setFailure('');
    try {
      await api.revertLocalChanges(folderId);
      setAsking(false);
    } catch (err) {
      setFailure(t('tr', 'revertFailed') + errorText(err));
    } finally {
      setRunning(false);
      onChanged();
    }
  };

  return (
    <div class="panel local-panel">
      <div class="panel-head">
        <IconWarning size={14} />
        <span class="local-count">{localChangesText(count)}</span>
        <span class="spacer" />
        {!asking && (
          <button class="btn btn-small" onClick={() => { setFailure(''); setAsking(true); }}>{t('tr', 'revert')}</button>
        )}
      </div>
      <div class="small dim">{t('tr', 'localChangesHint')}</div>
      {changes.length > 0 && (
        <div class="file-list local-list">
          {changes.map((c) => (
            <div class="file-row" key={`${c.kind}:${c.path}`}>
              <span class={`change-kind kind-${c.kind}`}>{changeKindText(c.kind)}</span>
              <span class="file-path">{c.path}</span>
              <span class="file-size muted">{c.kind === 'deleted' ? '--' : sizeText(c.size)}</span>
              <span class="file-date muted">{fileDate(c.mod_time)}</span>
            </div>
          ))}
        </div>
      )}
      {asking && (
        <div class="confirm" role="alertdialog">
          <div class="small">{t('tr', 'revertConfirm')}</div>
          <div class="row-gap">
            <button class="btn btn-small" disabled={running} onClick={() => setAsking(false)}>{t('tr', 'cancel')}</button>
            <button class="btn btn-small btn-danger" disabled={running} onClick={() => void revert()}>
              {running ? <><IconSpinner size={13} /> {t('tr', 'reverting')}</> : t('tr', 'revertYes')}
            </button>
          </div>
        </div>
      )}
      {failure && <div class="error-box" role="alert">{failure}</div>}
    </div>
  );
}

function ShareTab({ shareKey }: { shareKey: string }) {
  const [copied, flash] = useFlash(1500);
  return (
    <div class="share">
      <div class="qr-frame"><QrCode text={shareKey} /></div>
      <div class="share-caption">Paylasim Anahtari</div>
      <div class="share-key">
        <code class="mono">{shareKey}</code>
        <button class="icon-btn" title="Kopyala" onClick={() => { void copyText(shareKey).catch(() => {}); flash(); }}>
          {copied ? <IconCheck size={15} class="green" /> : <IconCopy size={15} />}
        </button>
      </div>
      <p class="muted small share-hint">
        Bu anahtari veya QR kodu diger cihazlarla paylasarak dosyalarinizi senkronize edebilirsiniz.
      </p>
    </div>
  );
}
