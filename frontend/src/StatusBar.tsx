import type { NetInfo } from './App';
import { IconNetwork, IconPause, IconSync, IconTransfer, IconWarning } from './icons';
import { useLang, useT } from './lang';
import { durationText, isBusy, remainingBytes, secondsLeft, sizeText, statusText } from './logic';
import { netSummary } from './net';
import type { FolderInfo } from './types';

interface Props {
  folders: FolderInfo[];
  rate: number;
  windowRate: number;
  outdated: number;
  net: NetInfo;
  down: boolean;
}

export function StatusBar({ folders, rate, windowRate, outdated, net, down }: Props) {
  const lang = useLang();
  const tr = useT();
  // Without the program nothing here would be true: no progress, no rates.
  if (down) {
    return (
      <footer class="statusbar" role="status">
        <div class="status-left"><IconWarning size={13} class="red" /></div>
        <div class="status-centre red">{tr('bridgeDown')}</div>
        <div class="status-right" />
      </footer>
    );
  }
  const busy = folders.some((f) => isBusy(f.state));
  const left = busy ? secondsLeft(remainingBytes(folders), windowRate) : null;
  const upload = Number(net?.upload_rate);
  const downRate = busy ? windowRate : 0;
  const ns = netSummary(net, lang);
  return (
    <footer class="statusbar" role="status" aria-live="off">
      <div class="status-left">
        {busy ? <IconSync size={13} class="spin accent" /> : <IconPause size={13} class="muted" />}
      </div>
      <div class="status-centre">{statusText(folders, rate, lang)}</div>
      <div class="status-right">
        {downRate > 0 && (
          <span class="rate rate-down" title={tr('download')}>{`↓ ${sizeText(downRate)}/s`}</span>
        )}
        {Number.isFinite(upload) && upload > 0 && (
          <span class="rate rate-up" title={tr('upload')}>{`↑ ${sizeText(upload)}/s`}</span>
        )}
        {left !== null && <span class="time-left">{`${durationText(left, lang)}${tr('timeLeft')}`}</span>}
        {outdated > 0 && (
          <span class="yellow outdated" title={tr('outdatedTip')}>
            <IconWarning size={12} /> {`${outdated}${tr('outdatedSuffix')}`}
          </span>
        )}
        {rate > 0 && <IconTransfer size={13} class="accent" />}
        <span class={`net-indicator net-${ns.level}`} title={ns.lines.join('\n')} aria-label={ns.lines.join(', ')}>
          <IconNetwork size={13} /> <span class="net-count">{ns.connected}</span>
        </span>
      </div>
    </footer>
  );
}
