import { IconPause, IconSync, IconTransfer, IconWarning } from './icons';
import { isBusy, statusText } from './logic';
import type { FolderInfo } from './types';

interface Props {
  folders: FolderInfo[];
  rate: number;
  outdated: number;
}

export function StatusBar({ folders, rate, outdated }: Props) {
  const busy = folders.some((f) => isBusy(f.state));
  return (
    <footer class="statusbar">
      <div class="status-left">
        {busy ? <IconSync size={13} class="spin accent" /> : <IconPause size={13} class="muted" />}
      </div>
      <div class="status-centre">{statusText(folders, rate)}</div>
      <div class="status-right">
        {outdated > 0 && (
          <span class="yellow outdated"
            title="Bu cihazlarda Velkaris'in eski bir sürümü çalışıyor. Güncellenene kadar onlarla eşitleme yapılmaz.">
            <IconWarning size={12} /> {`${outdated} cihaz eski sürümde`}
          </span>
        )}
        {rate > 0 && <IconTransfer size={13} class="accent" />}
      </div>
    </footer>
  );
}
