import { useState } from 'preact/hooks';
import { api, errorText } from './api';
import { useModal } from './hooks';
import { IconSpinner, IconX } from './icons';
import { useT } from './lang';
import { isBlank, nameFromPath, shareKeyFrom } from './logic';

export type DialogMode = 'add' | 'join';

interface Props {
  mode: DialogMode;
  onClose(): void;
  onDone(): void;
}

export function AddDialog({ mode, onClose, onDone }: Props) {
  const tr = useT();
  const [key, setKey] = useState('');
  const [name, setName] = useState('');
  const [path, setPath] = useState('');
  const [readOnly, setReadOnly] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [keyError, setKeyError] = useState('');
  const [pickNote, setPickNote] = useState('');
  const ref = useModal<HTMLFormElement>(() => { if (!busy) onClose(); });

  const join = mode === 'join';
  const canSubmit = !busy && !isBlank(name) && !isBlank(path) && (!join || !isBlank(key));

  const pick = async () => {
    let chosen = '';
    setPickNote('');
    try {
      chosen = String((await api.selectFolder()) ?? '');
    } catch (err) {
      // no picker here (the headless bridge): its words say what to do instead
      setPickNote(errorText(err));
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
      setKeyError(tr('shareKeyInvalid'));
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
      <form class="dialog" role="dialog" aria-modal="true" aria-labelledby="dialog-title" onSubmit={submit} ref={ref}>
        <div class="dialog-head">
          <h3 id="dialog-title">{join ? tr('dialogJoin') : tr('dialogAdd')}</h3>
          <button type="button" class="icon-btn" aria-label={tr('close')} title={tr('close')} onClick={onClose}>
            <IconX size={16} />
          </button>
        </div>

        {join && (
          <label class="field">
            <span class="field-label">{tr('fieldKey')}</span>
            <input class="input mono" name="key" value={key} placeholder={tr('fieldKeyPlaceholder')} data-autofocus
              onInput={(ev) => { setKeyError(''); setKey((ev.target as HTMLInputElement).value); }}
              autoComplete="off" spellcheck={false} aria-invalid={keyError !== ''} />
            {keyError && <span class="field-error" role="alert">{keyError}</span>}
          </label>
        )}

        <label class="field">
          <span class="field-label">{tr('fieldName')}</span>
          <input class="input" name="name" value={name} placeholder={tr('fieldNamePlaceholder')} onInput={input(setName)}
            {...(join ? {} : { 'data-autofocus': true })} />
        </label>

        <div class="field">
          <label class="field-label" for="dialog-path">{tr('fieldPath')}</label>
          <div class="row-gap">
            <input class="input" id="dialog-path" name="path" value={path} placeholder="/Users/..."
              onInput={input(setPath)} spellcheck={false} aria-describedby={pickNote ? 'pick-note' : undefined} />
            <button type="button" class="btn" onClick={pick}>{tr('pick')}</button>
          </div>
          {pickNote && <span class="field-note" id="pick-note" role="status">{tr('programSays')}{pickNote}</span>}
        </div>

        <fieldset class="field">
          <legend class="field-label">{tr('access')}</legend>
          <label class="radio">
            <input type="radio" name="access" checked={!readOnly} onChange={() => setReadOnly(false)} />
            {tr('readWrite')}
          </label>
          <label class="radio">
            <input type="radio" name="access" checked={readOnly} onChange={() => setReadOnly(true)} />
            {tr('readOnly')}
          </label>
        </fieldset>

        {error && <div class="error-box" role="alert">{error}</div>}

        <div class="dialog-buttons">
          <button type="button" class="btn" onClick={onClose}>{tr('dialogCancel')}</button>
          <button type="submit" class="btn btn-primary" disabled={!canSubmit}>
            {busy ? <><IconSpinner size={14} /> {tr('working')}</> : join ? tr('submitJoin') : tr('submitAdd')}
          </button>
        </div>
      </form>
    </div>
  );
}
