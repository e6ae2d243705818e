import { useState } from 'preact/hooks';
import { api, errorText } from './api';
import { t } from './i18n';
import { IconSpinner, IconX } from './icons';
import { isBlank, nameFromPath, shareKeyFrom } from './logic';

export type DialogMode = 'add' | 'join';

interface Props {
  mode: DialogMode;
  onClose(): void;
  onDone(): void;
}

export function AddDialog({ mode, onClose, onDone }: Props) {
  const [key, setKey] = useState('');
  const [name, setName] = useState('');
  const [path, setPath] = useState('');
  const [readOnly, setReadOnly] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [keyError, setKeyError] = useState('');

  const join = mode === 'join';
  const canSubmit = !busy && !isBlank(name) && !isBlank(path) && (!join || !isBlank(key));

  const pick = async () => {
    let chosen = '';
    try {
      chosen = String((await api.selectFolder()) ?? '');
    } catch {
      return;
    }
    if (!chosen) return;
    setPath(chosen);
    if (name === '') setName(nameFromPath(chosen));
  };

  const submit = async (ev: Event) => {
    ev.preventDefault();
    if (!canSubmit) return;
    // The program takes a key exactly as given, and a mistyped one would make a
    // folder that never meets its peers.
    const shareKey = join ? shareKeyFrom(key) : '';
    if (join && shareKey === null) {
      setKeyError(t('tr', 'shareKeyInvalid'));
      return;
    }
    setBusy(true);
    setError('');
    try {
      if (join) await api.joinFolder(shareKey ?? '', name, path, readOnly);
      else await api.addFolder(name, path, readOnly);
      setBusy(false);
      onDone();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  const input = (set: (v: string) => void) => (ev: Event) => set((ev.target as HTMLInputElement).value);

  return (
    <div class="overlay" onClick={(ev) => { if (ev.target === ev.currentTarget && !busy) onClose(); }}>
      <form class="dialog" role="dialog" aria-modal="true" onSubmit={submit}>
        <div class="dialog-head">
          <h3>{join ? 'Klasore Katil' : 'Yeni Klasor'}</h3>
          <button type="button" class="icon-btn" aria-label="kapat" onClick={onClose}><IconX size={16} /></button>
        </div>

        {join && (
          <label class="field">
            <span class="field-label">Paylasim Anahtari</span>
            <input class="input mono" name="key" value={key} placeholder="Yapistirin..."
              onInput={(ev) => { setKeyError(''); setKey((ev.target as HTMLInputElement).value); }}
              autoComplete="off" spellcheck={false} aria-invalid={keyError !== ''} />
            {keyError && <span class="field-error" role="alert">{keyError}</span>}
          </label>
        )}

        <label class="field">
          <span class="field-label">Klasor Adi</span>
          <input class="input" name="name" value={name} placeholder="ornegin: Belgelerim" onInput={input(setName)} />
        </label>

        <label class="field">
          <span class="field-label">Yerel Yol</span>
          <div class="row-gap">
            <input class="input" name="path" value={path} placeholder="/Users/..." onInput={input(setPath)}
              spellcheck={false} />
            <button type="button" class="btn" onClick={pick}>Sec</button>
          </div>
        </label>

        <fieldset class="field">
          <legend class="field-label">Erisim Izni</legend>
          <label class="radio">
            <input type="radio" name="access" checked={!readOnly} onChange={() => setReadOnly(false)} />
            Okuma ve Yazma
          </label>
          <label class="radio">
            <input type="radio" name="access" checked={readOnly} onChange={() => setReadOnly(true)} />
            Salt Okunur
          </label>
        </fieldset>

        {error && <div class="error-box" role="alert">{error}</div>}

        <div class="dialog-buttons">
          <button type="button" class="btn" onClick={onClose}>Vazgec</button>
          <button type="submit" class="btn btn-primary" disabled={!canSubmit}>
            {busy ? <><IconSpinner size={14} /> Isleniyor...</> : join ? 'Katil' : 'Ekle'}
          </button>
        </div>
      </form>
    </div>
  );
}
