import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api';
import { bridgeKind, on } from './bridge';
import { AddDialog, type DialogMode } from './AddDialog';
import { FolderDetail } from './FolderDetail';
import { FolderList } from './FolderList';
import { Header } from './Header';
import { Settings } from './Settings';
import { StatusBar } from './StatusBar';
import { debounced, pollDelay, sumSyncBytes, transferStep, type Theme, type TransferTracker } from './logic';
import type { DeviceInfo, FolderInfo } from './types';

export type View = 'folders' | 'settings';

const folderEvents = ['folders:updated', 'peer:connected', 'peer:disconnected'];

export function App({ initialTheme }: { initialTheme: Theme }) {
  const [view, setView] = useState<View>('folders');
  const [folders, setFolders] = useState<FolderInfo[]>([]);
  const [device, setDevice] = useState<DeviceInfo>({ id: '', name: '', listen_port: 0 });
  const [platform, setPlatform] = useState('');
  const [dialog, setDialog] = useState<DialogMode | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [rate, setRate] = useState(0);
  const [outdated, setOutdated] = useState(0);
  const [theme, setThemeState] = useState<Theme>(initialTheme);

  const tracker = useRef<TransferTracker>({ bytes: 0, timeMs: Date.now() });
  const rateRef = useRef(0);

  const refresh = async () => {
    try {
      const list = await api.getFolders();
      setFolders(list);
      const step = transferStep(tracker.current, rateRef.current, sumSyncBytes(list), Date.now());
      tracker.current = step.tracker;
      rateRef.current = step.rate;
      setRate(step.rate);
    } catch {
      // keep the last list; the next poll tries again
    }
    try {
      setDevice(await api.getDeviceInfo());
    } catch {
      // same
    }
    try {
      const info = await api.getConnectionInfo();
      const n = Number(info?.outdated_cnt);
      setOutdated(Number.isFinite(n) ? n : 0);
    } catch {
      // same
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
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      d.cancel();
      offs.forEach((off) => off());
    };
  }, []);

  const switchView = (v: View) => {
    setView(v);
    setSelected(null);
  };

  const selectedFolder = selected ? folders.find((f) => f.id === selected) : undefined;

  return (
    <div class="app">
      <Header
        platform={platform}
        windowButtons={bridgeKind() === 'desktop' && platform !== '' && platform !== 'darwin'}
        view={view}
        onView={switchView}
        onAdd={() => setDialog('add')}
        onJoin={() => setDialog('join')}
      />
      <main class="main">
        {view === 'settings' ? (
          <Settings device={device} theme={theme} onTheme={setThemeState} onSaved={() => void refresh()} />
        ) : selected ? (
          <FolderDetail
            key={selected}
            initial={selectedFolder}
            folderId={selected}
            onBack={() => setSelected(null)}
          />
        ) : (
          <FolderList
            folders={folders}
            onOpen={(id) => setSelected(id)}
            onAdd={() => setDialog('add')}
            onJoin={() => setDialog('join')}
            onChanged={() => void refresh()}
          />
        )}
      </main>
      <StatusBar folders={folders} rate={rate} outdated={outdated} />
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
  );
}
