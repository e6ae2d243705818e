import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api';
import { copyText } from './bridge';
import { useFlash, useNow } from './hooks';
import { IconCheck, IconCopy, IconDevices, IconFolder, IconSpinner, IconTrash, IconWarning } from './icons';
import {
  folderRowDetail, hasWork, isBusy, justFinished, localChangeCount, localChangesText, problems, progressFraction,
  progressPercent, rowWarning, shownState, stateColour, stateLabel, type FolderMemory,
} from './logic';
import type { FolderInfo } from './types';

const finishedMs = 2500;

interface Props {
  folders: FolderInfo[];
  onOpen(id: string): void;
  onAdd(): void;
  onJoin(): void;
  onChanged(): void;
}

export function FolderList({ folders, onOpen, onAdd, onJoin, onChanged }: Props) {
  const memory = useRef(new Map<string, FolderMemory>());
  const [finished, setFinished] = useState<Record<string, number>>({});
  const now = useNow(1000);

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
    return (
      <section class="empty">
        <IconFolder size={44} class="muted" />
        <h2>Henuz klasor yok</h2>
        <p class="dim">Baslamak icin yukaridaki "+ Ekle" butonunu kullanin.</p>
        <div class="row-gap">
          <button class="btn btn-primary" onClick={onAdd}>Klasor Ekle</button>
          <button class="btn" onClick={onJoin}>Klasore Katil</button>
        </div>
      </section>
    );
  }

  return (
    <section class="folder-list">
      <div class="list-title">
        <h2>Klasorler</h2>
        <span class="muted">{folders.length} klasor</span>
      </div>
      {folders.map((f) => (
        <FolderRow key={f.id} folder={f} finished={(finished[f.id] ?? 0) > now} now={now}
          onOpen={() => onOpen(f.id)} onChanged={onChanged} />
      ))}
    </section>
  );
}

function ProgressRing({ fraction }: { fraction: number }) {
  const r = 15;
  const c = 2 * Math.PI * r;
  return (
    <svg class="ring" width="36" height="36" viewBox="0 0 36 36" aria-hidden="true">
      <circle cx="18" cy="18" r={r} class="ring-track" />
      <circle cx="18" cy="18" r={r} class="ring-value" stroke-dasharray={`${c}`}
        stroke-dashoffset={`${c * (1 - fraction)}`} transform="rotate(-90 18 18)" />
      <text x="18" y="21.5" text-anchor="middle" class="ring-text">{Math.round(fraction * 100)}%</text>
    </svg>
  );
}

interface RowProps {
  folder: FolderInfo;
  finished: boolean;
  now: number;
  onOpen(): void;
  onChanged(): void;
}

function FolderRow({ folder: f, finished, now, onOpen, onChanged }: RowProps) {
  const [copied, flashCopied] = useFlash(1500);
  const busy = isBusy(f.state);
  const working = busy && hasWork(f);
  const state = shownState(f);
  const warning = rowWarning(f);
  const changes = localChangeCount(f);

  const copy = (ev: MouseEvent) => {
    ev.stopPropagation();
    void copyText(f.share_key).catch(() => {});
    flashCopied();
  };
  const remove = (ev: MouseEvent) => {
    ev.stopPropagation();
    api.removeFolder(f.id).then(onChanged, onChanged);
  };

  return (
    <div class="folder-row" role="button" tabIndex={0} onClick={onOpen}
      onKeyDown={(ev) => { if (ev.key === 'Enter') onOpen(); }}>
      <div class="folder-icon">
        {working ? (
          <ProgressRing fraction={progressFraction(f)} />
        ) : finished ? (
          <span class="finished"><IconCheck size={22} /></span>
        ) : (
          <span class="folder-symbol">
            <IconFolder size={24} />
            <span class={`dot dot-${stateColour(state)}`} />
          </span>
        )}
      </div>
      <div class="folder-main">
        <div class="folder-label">
          <span class="label-text">{f.label}</span>
          {busy && <IconSpinner size={13} class="accent" />}
          {f.read_only && <span class="badge">salt okunur</span>}
        </div>
        <div class="folder-path muted">{f.path}</div>
      </div>
      <div class="folder-side">
        <div class="side-line">
          <span class={`peer-badge ${f.connected_peers > 0 ? 'green' : 'red'}`}>
            <IconDevices size={12} />
            {f.connected_peers > 0 ? `${f.connected_peers} bagli` : 'baglanti yok'}
          </span>
          <span class="state-label">{stateLabel(state)}</span>
        </div>
        <div class="side-line muted small">{folderRowDetail(f, now)}</div>
        {warning && (
          <div class="side-line red small problem-line" title={problems(f).join('\n')}>
            <IconWarning size={12} />
            {warning}
          </div>
        )}
        {changes > 0 && (
          <div class="side-line yellow small problem-line local-changes-line">
            <IconWarning size={12} />
            {localChangesText(changes)}
          </div>
        )}
      </div>
      <div class="row-actions">
        <button class="icon-btn" title="Paylasim anahtarini kopyala" onClick={copy}>
          {copied ? <IconCheck size={15} class="green" /> : <IconCopy size={15} />}
        </button>
        <button class="icon-btn danger" title="Kaldir" onClick={remove}><IconTrash size={15} /></button>
      </div>
      {working && <div class="row-progress" style={{ width: `${progressPercent(f)}%` }} />}
    </div>
  );
}
