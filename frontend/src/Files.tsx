import { memo } from 'preact/compat';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { IconFile, IconFolder } from './icons';
import { useLang, useT } from './lang';
import { fileDate, filterFiles, foldText, sizeText, sortFiles, visibleRange, type SortKey } from './logic';
import type { FileDetail } from './types';

const rowHeight = 33;

// Only the rows in view are in the page, so a folder of any size opens at once;
// sorting runs when the list or the order changes, filtering on each key press
// over paths folded once per list.
export const Files = memo(function Files({ files }: { files: FileDetail[] }) {
  const lang = useLang();
  const tr = useT();
  const [query, setQuery] = useState('');
  const [sort, setSort] = useState<SortKey>('path');
  const [descending, setDescending] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(400);
  const box = useRef<HTMLDivElement>(null);

  const folded = useMemo(() => {
    const m = new Map<FileDetail, string>();
    for (const f of files) m.set(f, foldText(f.path));
    return m;
  }, [files]);
  const sorted = useMemo(() => sortFiles(files, sort, descending), [files, sort, descending]);
  const shown = useMemo(() => filterFiles(sorted, query, (f) => folded.get(f) ?? ''), [sorted, query, folded]);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight || 400);
    measure();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [files.length > 0]);

  // a new query starts at the top
  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setScrollTop(0);
  }, [query, sort, descending]);

  if (!files.length) return <div class="empty-small muted">{tr('noFiles')}</div>;

  const { start, end } = visibleRange(scrollTop, height, rowHeight, shown.length);
  const rows = shown.slice(start, end);

  const sortButton = (k: SortKey, label: string) => (
    <button class={`seg ${sort === k ? 'active' : ''}`} aria-pressed={sort === k}
      onClick={() => { if (sort === k) setDescending(!descending); else { setSort(k); setDescending(false); } }}>
      {label}{sort === k ? (descending ? ' ↓' : ' ↑') : ''}
    </button>
  );

  return (
    <div class="files">
      <div class="files-tools">
        <input class="input files-search" type="search" value={query} placeholder={tr('searchFiles')}
          aria-label={tr('searchFiles')} onInput={(ev) => setQuery((ev.target as HTMLInputElement).value)} />
        <div class="segmented" role="group" aria-label={tr('sortBy')}>
          {sortButton('path', tr('sortPath'))}
          {sortButton('size', tr('sortSize'))}
          {sortButton('date', tr('sortDate'))}
        </div>
        <span class="muted small files-count" aria-live="polite">
          {query ? `${shown.length}${tr('shownOf')}${files.length}` : String(files.length)}
        </span>
      </div>
      {!shown.length ? (
        <div class="empty-small muted">{tr('noMatch')}</div>
      ) : (
        <div class="file-list file-scroll" ref={box} role="list" aria-label={tr('tabFiles')}
          onScroll={(ev) => setScrollTop((ev.currentTarget as HTMLDivElement).scrollTop)}>
          <div style={{ height: `${shown.length * rowHeight}px`, position: 'relative' }}>
            {rows.map((f, i) => (
              <div class="file-row" role="listitem" key={`${f.is_dir ? 'd' : 'f'}:${f.path}`}
                style={{ position: 'absolute', top: `${(start + i) * rowHeight}px`, left: 0, right: 0, height: `${rowHeight}px` }}>
                {f.is_dir ? <IconFolder size={15} class="accent" /> : <IconFile size={15} class="muted" />}
                <span class="file-path" title={f.path}>{f.path}</span>
                <span class="file-size muted">{f.is_dir ? '--' : sizeText(f.size)}</span>
                <span class="file-date muted">{fileDate(f.mod_time, lang)}</span>
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
});
