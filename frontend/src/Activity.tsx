import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api';
import { on } from './bridge';
import { IconExternal, IconSpinner } from './icons';
import { useLang, useT } from './lang';
import { changeKindText, debounced, localDateTime, visibleRange } from './logic';
import type { ChangeEntry } from './types';

const events = ['folders:updated', 'bridge:reconnected'];
const rowHeight = 33;

// What changed, where, from which device and when; one folder's, or all.
export function Activity({ folderId, withLog }: { folderId: string; withLog?: boolean }) {
  const tr = useT();
  const [changes, setChanges] = useState<ChangeEntry[] | null>(null);
  const [logPath, setLogPath] = useState('');
  const refresh = () => api.getRecentChanges(folderId).then(setChanges, () => {});
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  useEffect(() => {
    void refreshRef.current();
    if (withLog) api.getLogPath().then((p) => setLogPath(String(p ?? '')), () => {});
    const h = setInterval(() => void refreshRef.current(), 5000);
    const d = debounced(() => void refreshRef.current());
    const offs = events.map((n) => on(n, () => d.trigger()));
    return () => {
      clearInterval(h);
      d.cancel();
      offs.forEach((off) => off());
    };
  }, [folderId]);

  return (
    <div class="activity">
      {withLog && logPath && (
        <div class="row-gap small dim log-line">
          <span>{tr('logAt')}<code class="mono">{logPath}</code></span>
          <button class="btn btn-small" onClick={() => api.openFolder(logPath).catch(() => {})}>
            <IconExternal size={13} /> {tr('openLog')}
          </button>
        </div>
      )}
      {changes === null ? (
        <div class="centre"><IconSpinner size={22} class="accent" /></div>
      ) : !changes.length ? (
        <div class="empty-small muted">{tr('noActivity')}</div>
      ) : (
        <ChangeList changes={changes} showFolder={folderId === ''} />
      )}
    </div>
  );
}

const ChangeList = memo(function ChangeList({ changes, showFolder }: { changes: ChangeEntry[]; showFolder: boolean }) {
  const lang = useLang();
  const [top, setTop] = useState(0);
  const { start, end } = visibleRange(top, 420, rowHeight, changes.length);
  return (
    <div class="file-list file-scroll activity-list" role="list"
      onScroll={(ev) => setTop((ev.currentTarget as HTMLDivElement).scrollTop)}>
      <div style={{ height: `${changes.length * rowHeight}px`, position: 'relative' }}>
        {changes.slice(start, end).map((c, i) => (
          <div class="file-row change-row" role="listitem" key={`${c.folder_id}:${c.path}`}
            style={{ position: 'absolute', top: `${(start + i) * rowHeight}px`, left: 0, right: 0, height: `${rowHeight}px` }}>
            <span class={`change-kind kind-${c.kind}`}>{changeKindText(c.kind, lang)}</span>
            <span class="file-path" title={c.path}>{showFolder ? `${c.folder_label}/${c.path}` : c.path}</span>
            <span class="change-device muted small" title={c.device}>{c.device}</span>
            <span class="version-kept muted">{c.time ? localDateTime(c.time, lang) : '--'}</span>
          </div>
        ))}
      </div>
    </div>
  );
});
