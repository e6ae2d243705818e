import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api';
import { bridgeKind, linkState, on, onLink, type LinkState } from './bridge';
import { AddDialog, type DialogMode } from './AddDialog';
import { Banners } from './Banners';
import { Activity } from './Activity';
import { Devices } from './Devices';
import { FolderDetail } from './FolderDetail';
import { FolderList } from './FolderList';
import { Header } from './Header';
import { asLang, t, type Lang } from './i18n';
import { LangContext } from './lang';
import { NoToken } from './NoToken';
import { Settings } from './Settings';
import { StatusBar } from './StatusBar';
import {
  debounced, pollDelay, rateOver, sumSyncBytes, transferStep, type RateWindow, type Theme, type TransferTracker,
} from './logic';
import type { ConfigProblem, DeviceInfo, FolderInfo, FolderSummary } from './types';

export type View = 'folders' | 'devices' | 'activity' | 'settings';
export type NetInfo = Record<string, unknown> | null;

const folderEvents = ['folders:updated', 'peer:connected', 'peer:disconnected', 'bridge:reconnected'];

export function App({ initialTheme }: { initialTheme: Theme }) {
  const [view, setView] = useState<View>('folders');
  const [folders, setFolders] = useState<FolderInfo[]>([]);
  const [summaries, setSummaries] = useState<Record<string, FolderSummary>>({});
  const [device, setDevice] = useState<DeviceInfo>({ id: '', name: '', listen_port: 0 });
  const [platform, setPlatform] = useState('');
  const [dialog, setDialog] = useState<DialogMode | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [rate, setRate] = useState(0);
  const [windowRate, setWindowRate] = useState(0);
  const [outdated, setOutdated] = useState(0);
  const [net, setNet] = useState<NetInfo>(null);
  const [theme, setThemeState] = useState<Theme>(initialTheme);
  const [lang, setLang] = useState<Lang>('tr');
  const [link, setLinkState] = useState<LinkState>(linkState());
  const [configProblem, setConfigProblem] = useState<ConfigProblem | null>(null);
  // Folders known to the page before it ever heard from the program: none.
  const [heard, setHeard] = useState(false);

  const tracker = useRef<TransferTracker>({ bytes: 0, timeMs: Date.now() });
  const rateRef = useRef(0);
  const rateWindow = useRef<RateWindow>({ samples: [] });
  const langKnown = useRef(false);
  const configAsked = useRef(false);

  const refresh = async () => {
    try {
      const list = await api.getFolders();
      setFolders(list);
      setHeard(true);
      const now = Date.now();
      const bytes = sumSyncBytes(list);
      const step = transferStep(tracker.current, rateRef.current, bytes, now);
      tracker.current = step.tracker;
      rateRef.current = step.rate;
      setRate(step.rate);
      setWindowRate(rateOver(rateWindow.current, bytes, now));
    } catch {
      // keep the last list; the next poll tries again
    }
    api.getFolderSummaries().then(
      (list) => setSummaries(Object.fromEntries(list.map((s) => [s.id, s]))),
      () => {},
    );
    try {
      setDevice(await api.getDeviceInfo());
    } catch {
      // same
    }
    try {
      const info = await api.getConnectionInfo();
      setNet(info);
      const n = Number(info?.outdated_cnt);
      setOutdated(Number.isFinite(n) ? n : 0);
    } catch {
      // same
    }
    if (!langKnown.current) {
      api.getLanguage().then((code) => {
        langKnown.current = true;
        setLang(asLang(code));
      }, () => {});
    }
    if (!configAsked.current) {
      api.getConfigProblem().then((p) => {
        configAsked.current = true;
        setConfigProblem(p?.broken ? p : null);
      }, () => {});
    }
  };
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    api.getPlatform().then(setPlatform, () => {});
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let polls = 0;
    const tick = () => {
      if (stopped) return;
      void refreshRef.current();
      timer = setTimeout(tick, pollDelay(polls++));
    };
    tick();
    const d = debounced(() => void refreshRef.current());
    const offs = folderEvents.map((name) => on(name, () => d.trigger()));
    const offLink = onLink(setLinkState);
    // an answer may have come before this subscription
    setLinkState(linkState());
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      d.cancel();
      offs.forEach((off) => off());
      offLink();
    };
  }, []);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  const switchView = (v: View) => {
    setView(v);
    setSelected(null);
  };

  if (link === 'noToken' && bridgeKind() === 'http') {
    return (
      <LangContext.Provider value={lang}>
        <NoToken />
      </LangContext.Provider>
    );
  }

  const down = link === 'down';
  const selectedFolder = selected ? folders.find((f) => f.id === selected) : undefined;

  return (
    <LangContext.Provider value={lang}>
      <div class="app">
        <Header
          platform={platform}
          windowButtons={bridgeKind() === 'desktop' && platform !== '' && platform !== 'darwin'}
          view={view}
          waiting={Object.values(summaries).reduce((n, s) => n + (s.waiting ?? 0), 0)}
          onView={switchView}
          onAdd={() => setDialog('add')}
          onJoin={() => setDialog('join')}
        />
        <Banners down={down} configProblem={configProblem} />
        <main class={`main ${down ? 'stale' : ''}`} aria-busy={!heard}>
          {view === 'activity' ? (
            <section class="activity-view" aria-labelledby="activity-title">
              <div class="list-title"><h2 id="activity-title">{t(lang, 'activityTitle')}</h2></div>
              <Activity folderId="" withLog />
            </section>
          ) : view === 'devices' ? (
            <Devices device={device} onChanged={() => void refresh()} />
          ) : view === 'settings' ? (
            <Settings device={device} theme={theme} net={net} onTheme={setThemeState}
              onLang={(l) => { langKnown.current = true; setLang(l); }} onSaved={() => void refresh()} />
          ) : selected ? (
            <FolderDetail
              key={selected}
              initial={selectedFolder}
              summary={summaries[selected]}
              folderId={selected}
              onBack={() => setSelected(null)}
            />
          ) : (
            <FolderList
              folders={folders}
              summaries={summaries}
              heard={heard}
              onOpen={(id) => setSelected(id)}
              onAdd={() => setDialog('add')}
              onJoin={() => setDialog('join')}
              onChanged={() => void refresh()}
            />
          )}
        </main>
        <StatusBar folders={folders} rate={rate} windowRate={windowRate} outdated={outdated} net={net} down={down} />
        {dialog && (
          <AddDialog
            mode={dialog}
            onClose={() => setDialog(null)}
            onDone={() => {
              setDialog(null);
              void refresh();
            }}
          />
        )}
      </div>
    </LangContext.Provider>
  );
}
