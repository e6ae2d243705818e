import { memo } from 'preact/compat';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, errorText } from './api';
import { copyText, on } from './bridge';
import { Activity } from './Activity';
import { Files } from './Files';
import { tabKeys, useFlash, useNow } from './hooks';
import {
  IconBack, IconCheck, IconCopy, IconDevices, IconEdit, IconExternal, IconPause, IconPlay, IconRefresh, IconSpinner,
  IconWarning, IconX,
} from './icons';
import { useLang, useT } from './lang';
import {
  changeKindText, countText, debounced, fileDate, folderCondition, isBusy, localChangeCount, localChangesText,
  localDateTime, problems, progressFraction, relativeTime, shortPeerId, sizeText,
} from './logic';
import { QrCode } from './Qr';
import type {
  ConflictInfo, FileDetail, FileVersion, FolderInfo, FolderPeerInfo, FolderSummary, LocalChange, PendingPeerInfo,
} from './types';

const detailEvents = ['folders:updated', 'peer:connected', 'peer:disconnected', 'bridge:reconnected'];
const detailPollMs = 5000;

type Tab = 'files' | 'peers' | 'versions' | 'activity' | 'share';
const tabs: Tab[] = ['files', 'peers', 'versions', 'activity', 'share'];

interface Props {
  folderId: string;
  initial: FolderInfo | undefined;
  summary: FolderSummary | undefined;
  onBack(): void;
}

export function FolderDetail({ folderId, initial, summary, onBack }: Props) {
  const lang = useLang();
  const tr = useT();
  const [folder, setFolder] = useState<FolderInfo | undefined>(initial);
  const [files, setFiles] = useState<FileDetail[]>([]);
  const [peers, setPeers] = useState<FolderPeerInfo[]>([]);
  const [pending, setPending] = useState<PendingPeerInfo[]>([]);
  const [versions, setVersions] = useState<FileVersion[]>([]);
  const [changes, setChanges] = useState<LocalChange[]>([]);
  const [sent, setSent] = useState(false);
  const [tab, setTab] = useState<Tab>('files');
  const [actionError, setActionError] = useState('');
  const [acting, setActing] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [conflictList, setConflictList] = useState<ConflictInfo[]>([]);
  const filesTag = useRef('');
  const summaryRef = useRef(summary);
  summaryRef.current = summary;
  const hadConflicts = useRef(false);
  const backRef = useRef<HTMLButtonElement>(null);

  // Each list fills as its own answer arrives; a failed call keeps what was shown.
  // The files come again only when the folder's rows moved on.
  const refresh = () => {
    setSent(true);
    api.getFolderFilesIfChanged(folderId, filesTag.current).then((page) => {
      if (!page?.changed) return;
      filesTag.current = page.tag ?? '';
      setFiles(Array.isArray(page.files) ? page.files : []);
    }, () => {});
    api.getFolderPeers(folderId).then(setPeers, () => {});
    api.getPendingPeers(folderId).then(setPending, () => {});
    api.getFileVersions(folderId).then(setVersions, () => {});
    // the copies are found on disk: asked for only while there are some
    if ((summaryRef.current?.conflicts ?? 0) > 0 || hadConflicts.current) {
      api.getConflicts(folderId).then((l) => {
        hadConflicts.current = l.length > 0;
        setConflictList(l);
      }, () => {});
    }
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
    backRef.current?.focus();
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
        <button class="btn btn-ghost" onClick={onBack} aria-label={tr('back')}><IconBack size={16} /></button>
      </section>
    );
  }

  const act = async (name: string, fn: () => Promise<unknown>) => {
    setActing(name);
    setActionError('');
    try {
      await fn();
    } catch (err) {
      setActionError(tr('actionFailed') + errorText(err));
    } finally {
      setActing(null);
      refresh();
    }
  };

  const connected = peers.filter((p) => p.connected).length;
  const fileCount = files.filter((f) => !f.is_dir).length;
  const issues = problems(folder, lang);
  const cond = folderCondition(folder, summary, lang);
  const changeCount = localChangeCount(folder);
  const busyWithFiles = isBusy(folder.state) && (folder.sync_total || 0) > 0;
  // the same measure as the list's ring
  const percent = Math.round(progressFraction(folder) * 100);
  const conflicts = summary?.conflicts ?? 0;
  useEffect(() => {
    if (conflicts > 0 && !hadConflicts.current) {
      hadConflicts.current = true;
      refreshRef.current();
    }
  }, [conflicts]);

  const tabLabel = (k: Tab) => {
    switch (k) {
      case 'files': return <>{tr('tabFiles')} <span class="count">{files.length}</span></>;
      case 'peers': return <>{tr('tabPeers')} <span class="count">{peers.length}</span></>;
      case 'versions': return <>{tr('versions')} <span class="count">{versions.length}</span></>;
      case 'activity': return <>{tr('tabActivity')}</>;
      case 'share': return <>{tr('tabShare')}</>;
    }
  };

  return (
    <section class="detail" aria-labelledby="detail-title">
      <div class="detail-head">
        <button class="icon-btn back" ref={backRef} onClick={onBack} aria-label={tr('back')} title={tr('back')}>
          <IconBack size={18} />
        </button>
        <div class="detail-title">
          {editing ? (
            <LabelEditor label={folder.label} onCancel={() => setEditing(false)}
              onSave={(label) => act('rename', async () => {
                await api.setFolderLabel(folder.id, label);
                setEditing(false);
              })} />
          ) : (
            <h2 class="label-text" id="detail-title" title={folder.label}>{folder.label}</h2>
          )}
          <div class="muted small folder-path" title={folder.path}>{folder.path}</div>
        </div>
        <span class="detail-state" title={cond.tip || undefined}>
          <span class={`dot dot-inline dot-${cond.colour}`} />
          <span class="state-label">{cond.label}</span>
        </span>
        <span class={`peer-badge ${connected > 0 ? 'green' : 'muted'}`}>
          <IconDevices size={12} />
          {connected > 0 ? `${connected}${tr('peersConnectedSuffix')}` : tr('noConnection')}
        </span>
      </div>

      <div class="actions" role="toolbar" aria-label={folder.label}>
        <button class="btn btn-small" disabled={acting !== null}
          onClick={() => void act('pause', () => api.setFolderPaused(folder.id, !folder.paused))}>
          {acting === 'pause' ? <IconSpinner size={13} /> : folder.paused ? <IconPlay size={13} /> : <IconPause size={13} />}
          {' '}{tr(folder.paused ? 'resume' : 'pause')}
        </button>
        <button class="btn btn-small" disabled={acting !== null || folder.paused}
          onClick={() => void act('rescan', () => api.rescanFolder(folder.id))}>
          {acting === 'rescan' ? <IconSpinner size={13} /> : <IconRefresh size={13} />} {tr('rescan')}
        </button>
        <button class="btn btn-small" onClick={() => void act('open', () => api.openFolder(folder.path))}>
          <IconExternal size={13} /> {tr('openInFiles')}
        </button>
        <button class="btn btn-small" disabled={editing} onClick={() => setEditing(true)}>
          <IconEdit size={13} /> {tr('rename')}
        </button>
      </div>
      {actionError && <div class="error-box" role="alert">{actionError}</div>}
      {cond.kind === 'awaitingApproval' && (
        <div class="note muted" role="status" style={{ whiteSpace: 'pre-line' }}>{cond.tip}</div>
      )}

      <div class="figures">
        <Figure name={tr('figFiles')} value={String(fileCount)} />
        <Figure name={tr('figSize')} value={sizeText(folder.total_size)} />
        <Figure name={tr('figLastScan')} value={<RelTime unix={folder.last_scan} />} />
        <Figure name={tr('figPeers')} value={`${connected}/${peers.length}`} />
      </div>

      {busyWithFiles && (
        <div class="panel sync-panel">
          <div class="panel-head"><IconSpinner size={14} class="accent" /> {tr('stateSyncing')}</div>
          <div class="small dim">
            {`${folder.sync_done}/${folder.sync_total}${tr('filesPlanned')}${sizeText(folder.sync_bytes)} / ${sizeText(folder.sync_total_bytes)}`}
          </div>
          <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}
            aria-label={tr('stateSyncing')}>
            <div class="bar-value" style={{ width: `${percent}%` }} />
          </div>
        </div>
      )}

      {issues.length > 0 && (
        <div class="panel problem-panel" role="status">
          <div class="panel-head">{`${tr('unsynced')}${issues.length})`}</div>
          <ul>{issues.map((p, i) => <li key={i}>{p}</li>)}</ul>
        </div>
      )}

      {(conflicts > 0 || conflictList.length > 0) && (
        <ConflictsPanel folderId={folder.id} count={Math.max(conflicts, conflictList.length)} list={conflictList}
          onChanged={refresh} />
      )}

      {changeCount > 0 && (
        <LocalChangesPanel folderId={folder.id} count={changeCount} changes={changes} onChanged={refresh} />
      )}

      <div class="tabs" role="tablist" aria-label={folder.label} onKeyDown={tabKeys(tabs, tab, setTab)}>
        {tabs.map((k) => (
          <button role="tab" id={`tab-${k}`} data-tab={k} aria-selected={tab === k} aria-controls="tab-body"
            tabIndex={tab === k ? 0 : -1} class={`tab ${tab === k ? 'active' : ''}`} onClick={() => setTab(k)} key={k}>
            {tabLabel(k)}
          </button>
        ))}
      </div>

      <div class="tab-body" id="tab-body" role="tabpanel" aria-labelledby={`tab-${tab}`}>
        {!sent ? (
          <div class="centre"><IconSpinner size={22} class="accent" /></div>
        ) : tab === 'files' ? (
          <Files files={files} />
        ) : tab === 'peers' ? (
          <PeersTab folder={folder} peers={peers} pending={pending} onChanged={refresh} />
        ) : tab === 'versions' ? (
          <VersionsTab folderId={folder.id} versions={versions} onChanged={refresh} />
        ) : tab === 'activity' ? (
          <Activity folderId={folder.id} />
        ) : (
          <ShareTab shareKey={folder.share_key} />
        )}
      </div>
    </section>
  );
}

// Its own clock, so the second hand moves nothing but this text.
const RelTime = memo(function RelTime({ unix }: { unix: number }) {
  const lang = useLang();
  const now = useNow(1000);
  return <>{relativeTime(unix, now, lang)}</>;
});

function LabelEditor({ label, onSave, onCancel }: { label: string; onSave(l: string): void; onCancel(): void }) {
  const tr = useT();
  const [text, setText] = useState(label);
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return (
    <form class="row-gap label-editor" onSubmit={(ev) => { ev.preventDefault(); onSave(text); }}>
      <input class="input" ref={ref} value={text} aria-label={tr('fieldName')} name="label"
        onInput={(ev) => setText((ev.target as HTMLInputElement).value)}
        onKeyDown={(ev) => { if (ev.key === 'Escape') { ev.preventDefault(); onCancel(); } }} />
      <button type="submit" class="btn btn-small btn-primary">{tr('save')}</button>
      <button type="button" class="btn btn-small" onClick={onCancel}>{tr('dialogCancel')}</button>
    </form>
  );
}

function Figure({ name, value }: { name: string; value: preact.ComponentChildren }) {
  return (
    <div class="figure">
      <div class="figure-name muted small">{name}</div>
      <div class="figure-value">{value}</div>
    </div>
  );
}

interface ConflictsProps {
  folderId: string;
  count: number;
  list: ConflictInfo[];
  onChanged(): void;
}

function ConflictsPanel({ folderId, count, list, onChanged }: ConflictsProps) {
  const lang = useLang();
  const tr = useT();
  const [running, setRunning] = useState<string | null>(null);
  const [failure, setFailure] = useState('');
  const resolve = async (c: ConflictInfo, keep: 'original' | 'copy' | 'both') => {
    setRunning(c.copy);
    setFailure('');
    try {
      await api.resolveConflict(folderId, c.copy, keep);
    } catch (err) {
      setFailure(tr('actionFailed') + errorText(err));
    } finally {
      setRunning(null);
      onChanged();
    }
  };
  const side = (title: string, device: string, time: number, size: number, exists: boolean) => (
    <div class="conflict-side">
      <div class="small muted">{title}</div>
      {exists ? (
        <div class="small">
          <span class="conflict-device">{device || tr('unknownDevice')}</span>
          {' · '}{time ? localDateTime(time, lang) : '--'}{' · '}{sizeText(size)}
        </div>
      ) : <div class="small">{tr('conflictMissing')}</div>}
    </div>
  );
  return (
    <div class="panel conflict-panel" role="region" aria-label={tr('conflictsTitle')}>
      <div class="panel-head">
        <IconWarning size={14} /> {countText(count, 'conflictsSuffixOne', 'conflictsSuffix', lang)}
      </div>
      <div class="small dim">{tr('conflictsTip')} {tr('keepHint')}</div>
      {failure && <div class="error-box" role="alert">{failure}</div>}
      {list.map((c) => (
        <div class="conflict-item" key={c.copy} data-copy={c.copy}>
          <div class="conflict-path file-path" title={c.path}>{c.path}</div>
          <div class="conflict-sides">
            {side(tr('conflictOriginal'), c.original_device, c.original_time, c.original_size, c.original_exists)}
            {side(tr('conflictCopy'), c.copy_device, c.copy_time, c.copy_size, true)}
          </div>
          <div class="row-gap">
            {(['original', 'copy', 'both'] as const).map((k) => (
              <button class="btn btn-small" key={k} disabled={running !== null || (k === 'original' && !c.original_exists)}
                onClick={() => void resolve(c, k)}>
                {running === c.copy ? <IconSpinner size={13} /> : null}
                {tr(k === 'original' ? 'keepOriginal' : k === 'copy' ? 'keepCopy' : 'keepBoth')}
              </button>
            ))}
          </div>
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
  const tr = useT();
  const on = folder.auto_accept_peers;
  return (
    <div class="peers">
      <div class="switch-row" title={on ? tr('autoAcceptOn') : tr('autoAcceptOff')}>
        <span id="auto-accept-label">{tr('autoAccept')}</span>
        <button role="switch" aria-checked={on} aria-labelledby="auto-accept-label" class={`switch ${on ? 'on' : ''}`}
          onClick={() => api.setAutoAcceptPeers(folder.id, !on).then(onChanged, onChanged)}>
          <span class="knob" />
        </button>
      </div>

      {pending.length > 0 && (
        <div class="pending">
          <h3>{`${tr('waitingApproval')}${pending.length})`}</h3>
          {pending.map((p) => (
            <div class="peer-row pending-row" key={p.id}>
              <IconDevices size={16} class="yellow" />
              <div class="peer-main">
                <div class="peer-name" title={p.name}>{p.name}</div>
                <div class="muted small mono" title={p.id}>{shortPeerId(p.id)}</div>
              </div>
              <button class="icon-btn approve" title={tr('approve')} aria-label={`${tr('approve')}: ${p.name || p.id}`}
                onClick={() => api.approvePeer(folder.id, p.id).then(onChanged, onChanged)}>
                <IconCheck size={16} />
              </button>
              <button class="icon-btn danger" title={tr('reject')} aria-label={`${tr('reject')}: ${p.name || p.id}`}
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
            <div class="peer-name" title={p.name}>{p.name}</div>
            <div class="muted small mono" title={p.id}>{shortPeerId(p.id)}</div>
          </div>
          <span class={`dot dot-inline dot-${p.connected ? 'green' : 'red'}`} aria-hidden="true" />
          <span class="small dim">{p.connected ? tr('online') : `${tr('lastSeen')}${p.last_seen || '--'}`}</span>
        </div>
      ))}

      {!peers.length && !pending.length && (
        <div class="empty-small muted">{tr('noPeers')}</div>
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
  const lang = useLang();
  const tr = useT();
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
      setFailure(tr('restoreFailed') + errorText(err));
    } finally {
      setRunning(null);
      onChanged();
    }
  };

  return (
    <div class="versions">
      {failure && <div class="error-box" role="alert">{failure}</div>}
      {!versions.length ? (
        <div class="empty-small muted">{tr('noVersions')}</div>
      ) : (
        <div class="file-list">
          {versions.map((v) => (
            <div class="file-row version-row-item" key={v.id}>
              <span class="file-path" title={v.path}>{v.path}</span>
              <span class="file-size muted">{sizeText(v.size)}</span>
              <span class="version-kept muted">{tr('keptAt') + (v.kept_at ? localDateTime(v.kept_at, lang) : '--')}</span>
              <button class="btn btn-small" disabled={running !== null} onClick={() => void restore(v.id)}>
                {running === v.id ? <><IconSpinner size={13} /> {tr('restoring')}</> : tr('restore')}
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
  const lang = useLang();
  const tr = useT();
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
      setFailure(tr('revertFailed') + errorText(err));
    } finally {
      setRunning(false);
      onChanged();
    }
  };

  const rows = useMemo(() => changes, [changes]);
  return (
    <div class="panel local-panel">
      <div class="panel-head">
        <IconWarning size={14} />
        <span class="local-count">{localChangesText(count, lang)}</span>
        <span class="spacer" />
        {!asking && (
          <button class="btn btn-small" onClick={() => { setFailure(''); setAsking(true); }}>{tr('revert')}</button>
        )}
      </div>
      <div class="small dim">{tr('localChangesHint')}</div>
      {rows.length > 0 && (
        <div class="file-list local-list">
          {rows.map((c) => (
            <div class="file-row" key={`${c.kind}:${c.path}`}>
              <span class={`change-kind kind-${c.kind}`}>{changeKindText(c.kind, lang)}</span>
              <span class="file-path" title={c.path}>{c.path}</span>
              <span class="file-size muted">{c.kind === 'deleted' ? '--' : sizeText(c.size)}</span>
              <span class="file-date muted">{fileDate(c.mod_time, lang)}</span>
            </div>
          ))}
        </div>
      )}
      {asking && (
        <div class="confirm" role="alertdialog" aria-label={tr('revert')}>
          <div class="small">{tr('revertConfirm')}</div>
          <div class="row-gap">
            <button class="btn btn-small" disabled={running} onClick={() => setAsking(false)}>{tr('cancel')}</button>
            <button class="btn btn-small btn-danger" disabled={running} onClick={() => void revert()}>
              {running ? <><IconSpinner size={13} /> {tr('reverting')}</> : tr('revertYes')}
            </button>
          </div>
        </div>
      )}
      {failure && <div class="error-box" role="alert">{failure}</div>}
    </div>
  );
}

function ShareTab({ shareKey }: { shareKey: string }) {
  const tr = useT();
  const [copied, flash] = useFlash(1500);
  return (
    <div class="share">
      <div class="qr-frame"><QrCode text={shareKey} /></div>
      <div class="share-caption">{tr('shareKey')}</div>
      <div class="share-key">
        <code class="mono">{shareKey}</code>
        <button class="icon-btn" title={tr('copy')} aria-label={tr('copy')}
          onClick={() => { void copyText(shareKey).catch(() => {}); flash(); }}>
          {copied ? <IconCheck size={15} class="green" /> : <IconCopy size={15} />}
        </button>
      </div>
      <p class="muted small share-hint">{tr('shareHint')}</p>
    </div>
  );
}
