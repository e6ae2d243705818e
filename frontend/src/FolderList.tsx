import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api';
import { copyText } from './bridge';
import { Confirm } from './Confirm';
import { useFlash, useNow } from './hooks';
import {
  IconCheck, IconCopy, IconDevices, IconFolder, IconPause, IconPlay, IconSpinner, IconTrash, IconWarning,
} from './icons';
import { useLang, useT } from './lang';
import {
  countText, folderCondition, folderRowDetail, hasWork, isBusy, justFinished, localChangeCount, localChangesText,
  problems, progressFraction, progressPercent, rowWarning, type FolderMemory,
} from './logic';
import type { FolderInfo, FolderSummary } from './types';

const finishedMs = 2500;

interface Props {
  folders: FolderInfo[];
  summaries: Record<string, FolderSummary>;
  heard: boolean;
  onOpen(id: string): void;
  onAdd(): void;
  onJoin(): void;
  onChanged(): void;
}

export function FolderList({ folders, summaries, heard, onOpen, onAdd, onJoin, onChanged }: Props) {
  const tr = useT();
  const lang = useLang();
  const memory = useRef(new Map<string, FolderMemory>());
  const [finished, setFinished] = useState<Record<string, number>>({});
  const [removing, setRemoving] = useState<FolderInfo | null>(null);

  useEffect(() => {
    const marks: Record<string, number> = {};
    for (const f of folders) {
      if (justFinished(memory.current.get(f.id), f)) marks[f.id] = Date.now() + finishedMs;
      memory.current.set(f.id, { state: f.state, total: f.sync_total || 0 });
    }
    if (Object.keys(marks).length) setFinished((old) => ({ ...old, ...marks }));
  }, [folders]);

  useEffect(() => {
    const ids = Object.keys(finished);
    if (!ids.length) return;
    const next = Math.min(...ids.map((id) => finished[id]));
    const h = setTimeout(() => {
      const t = Date.now();
      setFinished((old) => Object.fromEntries(Object.entries(old).filter(([, until]) => until > t)));
    }, Math.max(0, next - Date.now()));
    return () => clearTimeout(h);
  }, [finished]);

  if (!folders.length) {
    // Until the program has answered, an empty list says nothing about its folders.
    if (!heard) return <div class="centre"><IconSpinner size={22} class="accent" /></div>;
    return (
      <section class="empty">
        <IconFolder size={44} class="muted" />
        <h2>{tr('noFolders')}</h2>
        <p class="dim">{tr('noFoldersHint')}</p>
        <div class="row-gap">
          <button class="btn btn-primary" onClick={onAdd}>{tr('addFolder')}</button>
          <button class="btn" onClick={onJoin}>{tr('joinFolder')}</button>
        </div>
      </section>
    );
  }

  const now = Date.now();
  return (
    <section class="folder-list" aria-labelledby="folders-title">
      <div class="list-title">
        <h2 id="folders-title">{tr('foldersTitle')}</h2>
        <span class="muted">{countText(folders.length, 'folderCountOne', 'folderCount', lang)}</span>
      </div>
      <ul class="rows" role="list">
        {folders.map((f) => (
          <FolderRow key={f.id} folder={f} summary={summaries[f.id]} finished={(finished[f.id] ?? 0) > now}
            onOpen={() => onOpen(f.id)} onRemove={() => setRemoving(f)} onChanged={onChanged} />
        ))}
      </ul>
      {removing && (
        <Confirm title={tr('removeTitle')} yes={tr('removeYes')} onClose={() => setRemoving(null)}
          onYes={async () => {
            await api.removeFolder(removing.id);
            onChanged();
          }}>
          <p>{tr('removeText')}<code class="mono">{removing.path}</code></p>
        </Confirm>
      )}
    </section>
  );
}

function ProgressRing({ fraction, label }: { fraction: number; label: string }) {
  const r = 15;
  const c = 2 * Math.PI * r;
  const pct = Math.round(fraction * 100);
  return (
    <svg class="ring" width="36" height="36" viewBox="0 0 36 36" role="progressbar" aria-label={label}
      aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
      <circle cx="18" cy="18" r={r} class="ring-track" />
      <circle cx="18" cy="18" r={r} class="ring-value" stroke-dasharray={`${c}`}
        stroke-dashoffset={`${c * (1 - fraction)}`} transform="rotate(-90 18 18)" />
      <text x="18" y="21.5" text-anchor="middle" class="ring-text" aria-hidden="true">{pct}%</text>
    </svg>
  );
}

// Its own clock: only this line moves on each second, never the rows around it.
function RowDetail({ folder }: { folder: FolderInfo }) {
  const lang = useLang();
  const now = useNow(1000);
  return <div class="side-line muted small row-detail">{folderRowDetail(folder, now, lang)}</div>;
}

interface RowProps {
  folder: FolderInfo;
  summary: FolderSummary | undefined;
  finished: boolean;
  onOpen(): void;
  onRemove(): void;
  onChanged(): void;
}

function FolderRow({ folder: f, summary, finished, onOpen, onRemove, onChanged }: RowProps) {
  const lang = useLang();
  const tr = useT();
  const [copied, flashCopied] = useFlash(1500);
  const busy = isBusy(f.state);
  const working = busy && hasWork(f);
  const cond = folderCondition(f, summary, lang);
  const warning = rowWarning(f, lang);
  const changes = localChangeCount(f);
  const conflicts = summary?.conflicts ?? 0;
  const connected = f.connected_peers > 0;

  const copy = () => {
    void copyText(f.share_key).catch(() => {});
    flashCopied();
  };
  const togglePause = () => {
    api.setFolderPaused(f.id, !f.paused).then(onChanged, onChanged);
  };
  // The row opens on a click anywhere outside its own buttons.
  const rowClick = (ev: MouseEvent) => {
    if ((ev.target as HTMLElement).closest('button, a, input')) return;
    onOpen();
  };

  return (
    <li class={`folder-row ${f.paused ? 'paused' : ''}`} onClick={rowClick} data-folder={f.id}
      data-condition={cond.kind}>
      <div class="folder-icon">
        {working ? (
          <ProgressRing fraction={progressFraction(f)} label={f.label} />
        ) : finished ? (
          <span class="finished"><IconCheck size={22} /></span>
        ) : (
          <span class="folder-symbol">
            <IconFolder size={24} />
            <span class={`dot dot-${cond.colour}`} />
          </span>
        )}
      </div>
      <div class="folder-main">
        <div class="folder-label">
          <button class="row-open label-text" onClick={onOpen} title={f.label}>{f.label}</button>
          {busy && <IconSpinner size={13} class="accent" />}
          {f.read_only && <span class="badge">{tr('readOnlyBadge')}</span>}
          {(summary?.waiting ?? 0) > 0 && (
            <span class="badge badge-yellow waiting-badge">{`${summary?.waiting}${tr('waitingSuffix')}`}</span>
          )}
        </div>
        <div class="folder-path muted" title={f.path}>{f.path}</div>
      </div>
      <div class="folder-side">
        <div class="side-line">
          <span class={`peer-badge ${connected ? 'green' : 'muted'}`}>
            <IconDevices size={12} />
            {connected ? `${f.connected_peers}${tr('connectedSuffix')}` : tr('noConnection')}
          </span>
          <span class={`state-label state-${cond.colour}`} title={cond.tip || undefined}>{cond.label}</span>
        </div>
        <RowDetail folder={f} />
        {warning && cond.kind !== 'syncErrors' && (
          <div class="side-line red small problem-line" title={problems(f, lang).join('\n')}>
            <IconWarning size={12} />
            {warning}
          </div>
        )}
        {changes > 0 && (
          <div class="side-line yellow small problem-line local-changes-line">
            <IconWarning size={12} />
            {localChangesText(changes, lang)}
          </div>
        )}
        {conflicts > 0 && cond.kind !== 'conflicts' && (
          <div class="side-line yellow small problem-line conflicts-line" title={tr('conflictsTip')}>
            <IconWarning size={12} />
            {countText(conflicts, 'conflictsSuffixOne', 'conflictsSuffix', lang)}
          </div>
        )}
      </div>
      <div class="row-actions">
        <button class="icon-btn" title={tr('copyKey')} aria-label={tr('copyKey')} onClick={copy}>
          {copied ? <IconCheck size={15} class="green" /> : <IconCopy size={15} />}
        </button>
        <button class="icon-btn" title={tr(f.paused ? 'resume' : 'pause')} aria-label={tr(f.paused ? 'resume' : 'pause')}
          onClick={togglePause}>
          {f.paused ? <IconPlay size={15} /> : <IconPause size={15} />}
        </button>
        <button class="icon-btn danger" title={tr('remove')} aria-label={tr('remove')} onClick={onRemove}>
          <IconTrash size={15} />
        </button>
      </div>
      {working && <div class="row-progress" style={{ width: `${progressPercent(f)}%` }} aria-hidden="true" />}
    </li>
  );
}
