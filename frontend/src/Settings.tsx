import { useEffect, useRef, useState } from 'preact/hooks';
import confetti from 'canvas-confetti';
import { api, errorText } from './api';
import type { NetInfo } from './App';
import { copyText } from './bridge';
import { useFlash } from './hooks';
import { t, type Lang } from './i18n';
import { IconCheck, IconCopy } from './icons';
import { useLang } from './lang';
import { listenAddrs, netSummary } from './net';
import { QrCode } from './Qr';
import { releaseNotesShown, updateCheckFailedText, type Theme } from './logic';
import { setTheme } from './theme';
import type { DeviceInfo, UpdateInfo } from './types';

interface Props {
  device: DeviceInfo;
  theme: Theme;
  net: NetInfo;
  onTheme(t: Theme): void;
  onLang(l: Lang): void;
  onSaved(): void;
}

type Note =
  | { kind: 'checkFailed'; error: string }
  | { kind: 'upToDate'; version: string }
  | { kind: 'applied'; version: string }
  | { kind: 'applyFailed'; error: string };

const confettiColours = ['#3b82f6', '#10b981', '#f59e0b', '#ef4444', '#8b5cf6'];
const celebrateMs = 3000;

function celebrate(): () => void {
  void confetti({ particleCount: 100, spread: 70, origin: { x: 0.5, y: 0.5 }, colors: confettiColours });
  const end = Date.now() + celebrateMs;
  let frame = 0;
  const step = () => {
    void confetti({ particleCount: 4, angle: 60, spread: 55, origin: { x: 0, y: 0.7 }, colors: confettiColours });
    void confetti({ particleCount: 4, angle: 120, spread: 55, origin: { x: 1, y: 0.7 }, colors: confettiColours });
    if (Date.now() < end) frame = requestAnimationFrame(step);
  };
  frame = requestAnimationFrame(step);
  return () => cancelAnimationFrame(frame);
}

export function Settings({ device, theme, net, onTheme, onLang, onSaved }: Props) {
  const lang = useLang();
  const [copiedId, flashId] = useFlash(1500);
  const [showQr, setShowQr] = useState(false);
  const [name, setName] = useState(device.name);
  const edited = useRef(false);
  const [saved, flashSaved] = useFlash(1500);
  const [version, setVersion] = useState('...');
  const [checking, setChecking] = useState(false);
  const [applying, setApplying] = useState(false);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [note, setNote] = useState<Note | null>(null);
  const cleanups = useRef<Array<() => void>>([]);
  // KB/s as typed; null until the program has answered (or when it cannot).
  const [limits, setLimits] = useState<{ up: string; down: string } | null>(null);
  const [limitsSaved, flashLimitsSaved] = useFlash(1500);
  // What closing the window does, as the program tells it; null until it has.
  const [closing, setClosing] = useState<string | null>(null);

  useEffect(() => {
    api.getBandwidthLimits().then(
      (l) => setLimits({ up: String(Math.round(l.max_upload_rate / 1024)), down: String(Math.round(l.max_download_rate / 1024)) }),
      () => {});
    api.getVersion().then((v) => setVersion(String(v)), () => setVersion('?'));
    api.getCloseBehaviour().then((b) => setClosing(String(b ?? '')), () => {});
    return () => cleanups.current.forEach((fn) => fn());
  }, []);

  // The field follows the device's name until the user starts typing.
  useEffect(() => {
    if (!edited.current) setName(device.name);
  }, [device.name]);

  const save = () => {
    flashSaved();
    api.setDeviceName(name).then(onSaved, onSaved);
  };

  const kbps = (text: string): number => {
    const n = Math.floor(Number(text));
    return Number.isFinite(n) && n > 0 ? n * 1024 : 0;
  };
  const saveLimits = () => {
    if (!limits) return;
    flashLimitsSaved();
    api.setBandwidthLimits(kbps(limits.up), kbps(limits.down)).catch(() => {});
  };

  const chooseTheme = (th: Theme) => {
    setTheme(th);
    onTheme(th);
  };

  const chooseLang = (l: Lang) => {
    onLang(l);
    api.setLanguage(l).catch(() => {});
  };

  const check = async () => {
    setChecking(true);
    setNote(null);
    try {
      const info = await api.checkForUpdate();
      if (info?.available) {
        setUpdate(info);
      } else {
        setUpdate(null);
        setNote({ kind: 'upToDate', version: info?.current_version ?? '' });
      }
    } catch (err) {
      setNote({ kind: 'checkFailed', error: errorText(err) });
    } finally {
      setChecking(false);
    }
  };

  const apply = async () => {
    setApplying(true);
    try {
      const v = String(await api.applyUpdate());
      setVersion(v);
      setUpdate(null);
      setNote({ kind: 'applied', version: v });
      cleanups.current.push(celebrate());
      // Leaving the view stops the animation, never the restart.
      setTimeout(() => api.restartApp().catch(() => {}), celebrateMs);
    } catch (err) {
      setNote({ kind: 'applyFailed', error: errorText(err) });
    } finally {
      setApplying(false);
    }
  };

  const noteText = (n: Note): string => {
    switch (n.kind) {
      case 'checkFailed': return updateCheckFailedText(n.error, lang);
      case 'upToDate': return t(lang, 'upToDatePre') + n.version + t(lang, 'upToDatePost');
      case 'applied': return t(lang, 'appliedPre') + n.version + t(lang, 'appliedPost');
      case 'applyFailed': return t(lang, 'applyFailed') + n.error;
    }
  };
  const noteIsError = note?.kind === 'checkFailed' || note?.kind === 'applyFailed';
  const notes = update ? releaseNotesShown(update.release_notes) : '';

  return (
    <section class="settings">
      <h2>{t(lang, 'title')}</h2>

      <div class="card">
        <label class="field-label" for="device-name">{t(lang, 'deviceName')}</label>
        <div class="row-gap">
          <input id="device-name" class="input" value={name} placeholder={t(lang, 'deviceNamePlaceholder')}
            onInput={(ev) => { edited.current = true; setName((ev.target as HTMLInputElement).value); }} />
          <button class="btn btn-primary" onClick={save}>
            {saved ? <IconCheck size={15} /> : t(lang, 'save')}
          </button>
        </div>
      </div>

      <div class="card device-card">
        <div class="field-label">{t(lang, 'deviceId')}</div>
        <div class="row-gap">
          <code class="mono device-id" title={device.id}>{device.id || '...'}</code>
          <button class="icon-btn" title={t(lang, 'copy')} aria-label={t(lang, 'copy')} disabled={!device.id}
            onClick={() => { void copyText(device.id).catch(() => {}); flashId(); }}>
            {copiedId ? <IconCheck size={15} class="green" /> : <IconCopy size={15} />}
          </button>
          <button class="btn btn-small" aria-expanded={showQr} disabled={!device.id} onClick={() => setShowQr(!showQr)}>QR</button>
        </div>
        {showQr && device.id && <div class="qr-frame"><QrCode text={device.id} /></div>}
      </div>

      <NetworkCard net={net} lang={lang} />

      {limits && (
        <div class="card">
          <div class="field-label">{t(lang, 'limits')}</div>
          <div class="row-gap">
            <label class="small" for="upload-limit">{t(lang, 'uploadLimit')}</label>
            <input id="upload-limit" class="input" type="number" min="0" value={limits.up}
              onInput={(ev) => setLimits({ ...limits, up: (ev.target as HTMLInputElement).value })} />
            <label class="small" for="download-limit">{t(lang, 'downloadLimit')}</label>
            <input id="download-limit" class="input" type="number" min="0" value={limits.down}
              onInput={(ev) => setLimits({ ...limits, down: (ev.target as HTMLInputElement).value })} />
            <button class="btn btn-primary" onClick={saveLimits}>
              {limitsSaved ? <IconCheck size={15} /> : t(lang, 'setLimits')}
            </button>
          </div>
          <p class="muted small">{t(lang, 'limitsHint')}</p>
        </div>
      )}

      <div class="card">
        <div class="field-label">{t(lang, 'theme')}</div>
        <div class="segmented" role="radiogroup">
          {(['light', 'dark', 'system'] as const).map((th) => (
            <button role="radio" aria-checked={theme === th} class={`seg ${theme === th ? 'active' : ''}`}
              onClick={() => chooseTheme(th)} key={th}>
              {t(lang, th === 'light' ? 'themeLight' : th === 'dark' ? 'themeDark' : 'themeSystem')}
            </button>
          ))}
        </div>
      </div>

      <div class="card">
        <div class="field-label">{t(lang, 'language')}</div>
        <div class="segmented" role="radiogroup">
          <button role="radio" aria-checked={lang === 'tr'} class={`seg ${lang === 'tr' ? 'active' : ''}`}
            onClick={() => chooseLang('tr')}>Türkçe</button>
          <button role="radio" aria-checked={lang === 'en'} class={`seg ${lang === 'en' ? 'active' : ''}`}
            onClick={() => chooseLang('en')}>English</button>
        </div>
      </div>

      <div class="card">
        <div class="version-row">
          <span class="version-line">{`Velkaris v${version}`}</span>
          <button class="btn" disabled={checking} onClick={check}>
            {checking ? t(lang, 'checking') : t(lang, 'check')}
          </button>
        </div>
        {note && <div class={`note ${noteIsError ? 'red' : 'green'}`}>{noteText(note)}</div>}
        {update && (
          <div class="panel update-panel">
            <div class="panel-head">{`${t(lang, 'updateFound')}: v${update.latest_version}`}</div>
            {notes && <p class="release-notes small dim">{notes}</p>}
            <button class="btn btn-primary" disabled={applying} onClick={apply}>
              {applying ? t(lang, 'applying') : t(lang, 'apply')}
            </button>
          </div>
        )}
      </div>

      <div class="card">
        <button class="btn btn-danger" onClick={() => api.quitApp().catch(() => {})}>{t(lang, 'quit')}</button>
        <p class="muted small quit-hint">{t(lang, quitHintKey(closing))}</p>
      </div>
    </section>
  );
}

function NetworkCard({ net, lang }: { net: NetInfo; lang: Lang }) {
  const ns = netSummary(net, lang);
  const addrs = listenAddrs(net);
  return (
    <div class="card network-card">
      <div class="field-label">{t(lang, 'network')}</div>
      <ul class="net-lines">
        {ns.lines.filter((l) => !l.startsWith(t(lang, 'listenAddrs'))).map((l) => <li key={l}>{l}</li>)}
      </ul>
      <div class="small dim">{`${t(lang, 'listenAddrs')}:`}</div>
      {addrs.length ? (
        <ul class="net-addrs mono small">{addrs.map((a) => <li key={a}>{a}</li>)}</ul>
      ) : (
        <div class="small muted">{t(lang, 'none')}</div>
      )}
    </div>
  );
}

// The hint under the quit button says what closing does here and now.
function quitHintKey(closing: string | null): 'quitHint' | 'quitHintQuits' | 'quitHintMinimise' | 'quitHintBrowser' {
  switch (closing) {
    case 'ask':
    case 'quit': return 'quitHintQuits';
    case 'minimise': return 'quitHintMinimise';
    case '': return 'quitHintBrowser';
    default: return 'quitHint';
  }
}
