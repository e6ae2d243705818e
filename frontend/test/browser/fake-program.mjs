// A stand-in for the headless bridge: serves a built page from a directory and
// answers the bindings from an in-memory state, on 127.0.0.1 only.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync, statSync } from 'node:fs';
import { join, normalize, extname } from 'node:path';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export function sampleState(nowS) {
  return {
    device: { id: '12D3KooWQmDeviceOfThisMachineXyz', name: 'Masaüstü', listen_port: 22000 },
    language: 'tr',
    version: '0.19.0',
    limits: { max_upload_rate: 512 * 1024, max_download_rate: 0 },
    outdated: 1,
    folders: [
      {
        id: '0123456789abcdef0123456789abcdef', label: 'Belgeler', path: '/home/ayse/Belgeler', read_only: false,
        paused: false, state: 'idle', file_count: 42, total_size: 3 * 1024 * 1024 + 512 * 1024,
        last_scan: nowS - 300, error: '', share_key: '0123456789abcdef0123456789abcdef', connected_peers: 2,
        sync_total: 0, sync_done: 0, sync_bytes: 0, sync_total_bytes: 0, auto_accept_peers: false,
      },
      {
        id: 'fedcba9876543210fedcba9876543210', label: 'Fotoğraflar <b>kalın</b>', path: '/home/ayse/Resimler',
        read_only: true, paused: false, state: 'syncing', file_count: 1200, total_size: 5.5 * 1024 ** 3,
        last_scan: nowS - 7200, error: '', share_key: 'fedcba9876543210fedcba9876543210', connected_peers: 0,
        sync_total: 10, sync_done: 4, sync_bytes: 40 * 1024 * 1024, sync_total_bytes: 100 * 1024 * 1024,
        sync_errors: ['Dosya okunamadı: resim.jpg'], auto_accept_peers: true,
      },
    ],
    files: {
      '0123456789abcdef0123456789abcdef': [
        { path: 'notlar.txt', name: 'notlar.txt', size: 1536, mod_time: nowS - 86400 * 3, is_dir: false },
        { path: 'proje', name: 'proje', size: 0, mod_time: 0, is_dir: true },
        { path: 'proje/<img src=x onerror=alert(1)>.md', name: 'x.md', size: 1048576, mod_time: nowS, is_dir: false },
      ],
    },
    peers: {
      '0123456789abcdef0123456789abcdef': [
        { id: '12D3KooWLaptopPeerIdentifierAbcdefgh', name: 'Dizüstü', connected: true, last_seen: '2026-12-20 09:00:00' },
        { id: '12D3KooWPhonePeerIdentifierZyxwvuts', name: 'Telefon', connected: false, last_seen: '' },
      ],
    },
    pending: {
      '0123456789abcdef0123456789abcdef': [
        { id: '12D3KooWNewcomerPeerIdentifier123456', name: 'Yeni Cihaz', requested_at: '2026-12-20 09:10:00' },
      ],
    },
    versions: {
      '0123456789abcdef0123456789abcdef': [
        { id: 'notlar.txt~20261220-091500', path: 'notlar.txt', size: 1024, kept_at: nowS - 600, mod_time: nowS - 86400 },
        { id: 'proje/plan.md~20261219-080000', path: 'proje/plan.md', size: 3 * 1024 * 1024, kept_at: nowS - 90000,
          mod_time: nowS - 172800 },
      ],
    },
    localChanges: {},
    failures: {},
    update: {
      available: true, current_version: '0.19.0', latest_version: '0.20.0',
      release_notes: 'Daha hızlı eşitleme ve <script>alert(1)</script> düzeltmeler.', download_url: 'x',
    },
  };
}

export async function startFakeProgram({ dist, token, state, existingDirs = [] }) {
  const calls = [];
  const streams = new Set();
  const dirs = new Set(existingDirs);
  let counter = 0;

  const emit = (name, ...data) => {
    for (const res of streams) res.write(`data: ${JSON.stringify({ name, data })}\n\n`);
  };

  const bindings = {
    GetFolders: () => state.folders,
    GetDeviceInfo: () => state.device,
    GetConnectionInfo: () => ({ outdated_cnt: state.outdated, connected_cnt: 1 }),
    GetPlatform: () => 'linux',
    GetLanguage: () => state.language,
    SetLanguage: (l) => { state.language = l; return null; },
    GetVersion: () => state.version,
    SetDeviceName: (n) => { state.device.name = n; return null; },
    GetBandwidthLimits: () => state.limits,
    SetBandwidthLimits: (up, down) => { state.limits = { max_upload_rate: up, max_download_rate: down }; return null; },
    GetFolderFiles: (id) => state.files[id] ?? null,
    GetFolderFilesIfChanged: (id, tag) => {
      const now = String(state.filesTag?.[id] ?? 1);
      if (tag === now) return { tag: now, changed: false };
      return { tag: now, changed: true, files: state.files[id] ?? [] };
    },
    GetFolderSummaries: () => state.folders.map((f) => ({
      id: f.id, known_peers: state.summaries?.[f.id]?.known_peers ?? (state.peers[f.id]?.length ?? 1),
      conflicts: state.summaries?.[f.id]?.conflicts ?? 0,
    })),
    SetFolderPaused: (id, paused) => {
      const f = state.folders.find((x) => x.id === id);
      if (!f) throw new Error('klasor bulunamadi');
      f.paused = paused;
      emit('folders:updated');
      return null;
    },
    RescanFolder: (id) => {
      if (!state.folders.some((x) => x.id === id)) throw new Error('klasor bulunamadi');
      return null;
    },
    SetFolderLabel: (id, label) => {
      const f = state.folders.find((x) => x.id === id);
      if (!f) throw new Error('klasor bulunamadi');
      f.label = label;
      emit('folders:updated');
      return null;
    },
    OpenFolderInExplorer: () => null,
    GetDevices: () => state.devices ?? [],
    GetTransfers: () => state.transfers ?? null,
    GetCloseBehaviour: () => state.closeBehaviour ?? '',
    GetRecentChanges: () => state.changes ?? [],
    GetLogPath: () => '/home/ayse/.velkaris/velkaris.log',
    GetNodeAddr: () => '/ip4/127.0.0.1/tcp/22000/p2p/12D3KooWQmDeviceOfThisMachineXyz',
    ConnectToPeer: (addr) => {
      if (!addr.includes('/p2p/')) throw new Error('parse peer info: no /p2p/ part');
      return null;
    },
    GetConfigProblem: () => state.configProblem ?? { broken: false, reason: '', kept_as: '' },
    GetFolderPeers: (id) => state.peers[id] ?? null,
    GetPendingPeers: (id) => state.pending[id] ?? null,
    SetAutoAcceptPeers: (id, on) => {
      const f = state.folders.find((x) => x.id === id);
      if (f) f.auto_accept_peers = on;
      return null;
    },
    ApprovePeer: (id, peer) => {
      const p = (state.pending[id] ?? []).find((x) => x.id === peer);
      state.pending[id] = (state.pending[id] ?? []).filter((x) => x.id !== peer);
      if (p) (state.peers[id] ??= []).unshift({ id: p.id, name: p.name, connected: true, last_seen: '' });
      emit('folders:updated');
      return null;
    },
    RejectPeer: (id, peer) => {
      state.pending[id] = (state.pending[id] ?? []).filter((x) => x.id !== peer);
      emit('folders:updated');
      return null;
    },
    RemoveFolder: (id) => {
      state.folders = state.folders.filter((f) => f.id !== id);
      emit('folders:updated');
      return null;
    },
    SelectFolder: () => 'C:\\Users\\ayse\\Belgeler',
    AddFolder: (label, path, readOnly) => {
      if (!dirs.has(path)) throw new Error(`klasor bulunamadi: stat ${path}: no such file or directory`);
      const id = `${(++counter).toString(16).padStart(32, 'a')}`;
      state.folders.push({
        id, label, path, read_only: readOnly, paused: false, state: '', file_count: 0, total_size: 0, last_scan: 0,
        error: '', share_key: id, connected_peers: 0, sync_total: 0, sync_done: 0, sync_bytes: 0,
        sync_total_bytes: 0, auto_accept_peers: true,
      });
      emit('folders:updated');
      return id;
    },
    JoinFolder: (key) => {
      if (key === '') throw new Error('paylasim anahtari bos olamaz');
      if (state.folders.some((f) => f.id === key)) throw new Error('bu klasor zaten ekli');
      return null;
    },
    GetFileVersions: (id) => state.versions[id] ?? null,
    RestoreFileVersion: (id, versionId) => {
      if (state.failures.RestoreFileVersion) throw new Error(state.failures.RestoreFileVersion);
      const kept = state.versions[id] ?? [];
      const v = kept.find((x) => x.id === versionId);
      if (!v) throw new Error('surum bulunamadi');
      // The file that the restore replaces is kept first.
      const now = Math.floor(Date.now() / 1000);
      state.versions[id] = [{ id: `${v.path}~restored-${++counter}`, path: v.path, size: 7, kept_at: now, mod_time: now },
        ...kept.filter((x) => x.id !== versionId)];
      emit('folders:updated');
      return null;
    },
    GetLocalChanges: (id) => state.localChanges[id] ?? null,
    RevertLocalChanges: (id) => {
      if (state.failures.RevertLocalChanges) throw new Error(state.failures.RevertLocalChanges);
      state.localChanges[id] = [];
      const f = state.folders.find((x) => x.id === id);
      if (f) {
        delete f.local_changes;
        f.state = 'idle';
      }
      emit('folders:updated');
      return null;
    },
    CheckForUpdate: () => state.update,
    ApplyUpdate: () => state.update.latest_version,
    RestartApp: () => null,
    QuitApp: () => null,
  };

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/api/') && req.headers.authorization !== `Bearer ${token}`) {
      res.writeHead(401, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: 'missing or wrong token' }));
      return;
    }
    if (url.pathname.startsWith('/api/call/') && req.method === 'POST') {
      const method = decodeURIComponent(url.pathname.slice('/api/call/'.length));
      let body = '';
      for await (const chunk of req) body += chunk;
      let args;
      try {
        args = JSON.parse(body);
      } catch {
        args = null;
      }
      const fn = bindings[method];
      if (!fn) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: `unknown method ${method}` }));
        return;
      }
      if (!Array.isArray(args)) {
        res.writeHead(400, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: 'the body must be a JSON array of arguments' }));
        return;
      }
      calls.push({ method, args, at: Date.now() });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      try {
        res.end(JSON.stringify({ result: fn(...args) ?? null }));
      } catch (err) {
        res.end(JSON.stringify({ error: err.message }));
      }
      return;
    }
    if (url.pathname === '/api/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': subscribed\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : normalize(url.pathname).replace(/^\/+/, '');
    const file = join(dist, rel);
    if (rel.includes('..') || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(await readFile(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/#token=${encodeURIComponent(token)}`,
    calls,
    state,
    emit,
    close: () => new Promise((resolve) => {
      for (const res of streams) res.end();
      server.close(resolve);
      // The browser keeps its sockets for reuse; they must not hold the close.
      server.closeAllConnections();
    }),
  };
}
