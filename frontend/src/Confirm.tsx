import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { errorText } from './api';
import { useModal } from './hooks';
import { IconSpinner } from './icons';
import { useT } from './lang';

interface Props {
  title: string;
  children: ComponentChildren;
  yes: string;
  onYes(): Promise<unknown>;
  onClose(): void;
}

// Asks before an action that cannot be taken back; the action's error stays shown.
export function Confirm({ title, children, yes, onYes, onClose }: Props) {
  const tr = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const ref = useModal<HTMLDivElement>(() => { if (!busy) onClose(); });
  const run = async () => {
    setBusy(true);
    setError('');
    try {
      await onYes();
      onClose();
    } catch (err) {
      setError(tr('actionFailed') + errorText(err));
      setBusy(false);
    }
  };
  return (
    <div class="overlay" onClick={(ev) => { if (ev.target === ev.currentTarget && !busy) onClose(); }}>
      <div class="dialog confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" ref={ref}>
        <div class="dialog-head"><h3 id="confirm-title">{title}</h3></div>
        <div class="dim confirm-body">{children}</div>
        {error && <div class="error-box" role="alert">{error}</div>}
        <div class="dialog-buttons">
          <button type="button" class="btn" disabled={busy} onClick={onClose} data-autofocus>{tr('dialogCancel')}</button>
          <button type="button" class="btn btn-danger" disabled={busy} onClick={() => void run()}>
            {busy ? <IconSpinner size={14} /> : null} {yes}
          </button>
        </div>
      </div>
    </div>
  );
}
