// Velkaris and Syncthing side by side on the same machine, in one run: fresh
// processes for every figure, both devices of each on loopback in this private
// namespace, every result hash-checked, wire bytes counted by nftables on the
// devices' own ports (both directions, headers included, the same for both).
//
//   scripts/netns.sh node bench/system/side_by_side.mjs [--only=edit,t1,t3,large,delta]
//       [--t1-files=10000] [--t3-files=100000] [--large-mib=1024] [--edits=9] [--limit-s=900]
//
// Syncthing comes from Debian (scripts/install-deps.sh installs it) and runs at its
// shortest delays: watcher on with a 1 s delay, no discovery, relays or NAT.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, createReadStream, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync,
  rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { readOr, startProgram, waitUntil } from '../../frontend/test/browser/program.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = /^--([^=]+)=(.*)$/.exec(a);
  assert.ok(m, `unknown argument ${a}`);
  return [m[1], m[2]];
}));
const only = (args.only ?? 'edit,t1,t3,large,delta').split(',');
const t1Files = Number(args['t1-files'] ?? 10000);
const t3Files = Number(args['t3-files'] ?? 100000);
const largeMiB = Number(args['large-mib'] ?? 1024);
const edits = Number(args.edits ?? 9);
const limitMs = Number(args['limit-s'] ?? 900) * 1000;

assert.equal(process.env.VELKARIS_IN_NETNS, '1', 'run this under scripts/netns.sh: both programs open the network');
const syncthing = process.env.SYNCTHING ?? '/usr/bin/syncthing';
assert.ok(existsSync(syncthing), 'Syncthing is missing: run scripts/install-deps.sh first');

const root = mkdtempSync(join(tmpdir(), 'velkaris-side-'));
let nextPort = 44100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the datasets, each file's hash kept to check the other side

function writeTree(dir, files, size) {
  const want = new Map();
  for (let i = 0; i < files; i++) {
    const sub = join(dir, `d${Math.floor(i / 1000)}`);
    if (i % 1000 === 0) mkdirSync(sub, { recursive: true });
    const body = randomBytes(size);
    const rel = join(`d${Math.floor(i / 1000)}`, `f${i}.bin`);
    writeFileSync(join(dir, rel), body);
    want.set(rel, createHash('sha256').update(body).digest('hex'));
  }
  return want;
}

function writeLarge(path, mib) {
  const fd = openSync(path, 'w');
  const hash = createHash('sha256');
  for (let i = 0; i < mib; i++) {
    const chunk = randomBytes(1 << 20);
    writeSync(fd, chunk);
    hash.update(chunk);
  }
  closeSync(fd);
  return hash.digest('hex');
}

async function hashFile(path) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(path)) hash.update(chunk);
  return hash.digest('hex');
}

// Names either program keeps for itself, which the datasets never have.
const own = (name) => name.startsWith('.velkaris') || name.startsWith('.st') || name.startsWith('~syncthing~')
  || name.startsWith('.syncthing.');

function listFiles(dir, out = [], base = dir) {
  let entries;
  try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return out; }
  for (const e of entries) {
    if (own(e.name)) continue;
    const p = join(dir, e.name);
    if (e.isDirectory()) listFiles(p, out, base);
    else if (e.isFile()) out.push(relative(base, p));
  }
  return out;
}

// True once `dir` holds exactly the files of `want` with their bytes.
async function matches(dir, want) {
  const have = listFiles(dir);
  if (have.length !== want.size) return false;
  for (const rel of have) {
    const h = want.get(rel);
    if (!h) return false;
    if (await hashFile(join(dir, rel)) !== h) return false;
  }
  return true;
}

// ---- wire bytes: an nftables counter on the devices' ports. A packet between
// two listen ports (both programs dial from theirs) matches both rules: the
// first one's accept keeps it from being counted twice.

function countPorts(ports) {
  const set = ports.join(', ');
  execFileSync('nft', ['-f', '-'], {
    input: `table inet sidebyside
delete table inet sidebyside
table inet sidebyside {
  chain out {
    type filter hook output priority 0; policy accept;
    meta l4proto { tcp, udp } th sport { ${set} } counter accept
    meta l4proto { tcp, udp } th dport { ${set} } counter accept
  }
}
`,
  });
}

function wireBytes() {
  const text = execFileSync('nft', ['list', 'table', 'inet', 'sidebyside']).toString();
  return [...text.matchAll(/bytes (\d+)/g)].reduce((n, m) => n + Number(m[1]), 0);
}

// ---- the two programs behind one shape: start a pair, share a folder that A
// already holds, pull it to B, edit on A, stop

async function velkarisPair() {
  const ports = [nextPort++, nextPort++];
  const home = mkdtempSync(join(root, 'v-'));
  const config = { language: 'en', versions_keep_days: 30 };
  const a = await startProgram(home, 'a', { config, listenPort: ports[0] });
  const b = await startProgram(home, 'b', { config, listenPort: ports[1] });
  return {
    name: 'velkaris', ports, home,
    async share(dirA, files) {
      const id = await a.call('AddFolder', 'bench', dirA, false);
      await waitUntil(async () => {
        const f = (await a.call('GetFolders')).find((x) => x.id === id);
        return f?.last_scan > 0 && f.file_count === files;
      }, limitMs, "A's first scan");
      this.key = (await a.call('GetFolders')).find((x) => x.id === id).share_key;
    },
    async join(dirB) {
      await b.call('JoinFolder', this.key, 'bench', dirB, false);
      await b.call('ConnectToPeer', await a.call('GetNodeAddr'));
    },
    log: () => `A:\n${a.log().slice(-3000)}\nB:\n${b.log().slice(-3000)}`,
    async stop() { await Promise.all([a.stop(), b.stop()]); },
  };
}

async function syncthingDevice(home, name) {
  const dir = join(home, name);
  mkdirSync(dir, { recursive: true });
  const gui = nextPort++;
  const listen = nextPort++;
  const apikey = randomBytes(16).toString('hex');
  execFileSync(syncthing, ['generate', `--home=${dir}`, '--no-default-folder'], { stdio: 'ignore' });
  const env = { ...process.env, STNOUPGRADE: '1', STNODEFAULTFOLDER: '1', HOME: dir };
  const proc = spawn(syncthing, ['serve', `--home=${dir}`, '--no-browser', '--no-restart',
    `--gui-address=127.0.0.1:${gui}`, `--gui-apikey=${apikey}`, `--logfile=${join(dir, 'log.txt')}`], {
    env, stdio: 'ignore',
  });
  const exited = new Promise((r) => proc.on('exit', r));
  const rest = async (method, path, body) => {
    const res = await fetch(`http://127.0.0.1:${gui}${path}`, {
      method, headers: { 'X-API-Key': apikey, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.ok(res.ok, `syncthing ${name} ${method} ${path}: ${res.status} ${await res.clone().text()}`);
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  };
  await waitUntil(async () => {
    try { await rest('GET', '/rest/system/ping'); return true; } catch { return false; }
  }, 30000, `syncthing ${name} to start`);
  await rest('PATCH', '/rest/config/options', {
    listenAddresses: [`tcp://127.0.0.1:${listen}`], globalAnnounceEnabled: false, localAnnounceEnabled: false,
    relaysEnabled: false, natEnabled: false, urAccepted: -1, autoUpgradeIntervalH: 0, crashReportingEnabled: false,
  });
  // The listen address takes effect once the listener restarts: wait for it.
  await waitUntil(async () => {
    const s = await rest('GET', '/rest/system/connections').catch(() => null);
    return s !== null && execFileSync('ss', ['-Htln', `sport = :${listen}`]).toString().trim() !== '';
  }, 30000, `syncthing ${name} listening on ${listen}`);
  const id = (await rest('GET', '/rest/system/status')).myID;
  return {
    id, listen, rest, log: () => readOr(join(dir, 'log.txt')).slice(-3000),
    async stop() {
      await rest('POST', '/rest/system/shutdown').catch(() => {});
      const t = setTimeout(() => proc.kill('SIGKILL'), 20000);
      await exited;
      clearTimeout(t);
    },
  };
}

async function syncthingPair() {
  const home = mkdtempSync(join(root, 's-'));
  const a = await syncthingDevice(home, 'a');
  const b = await syncthingDevice(home, 'b');
  await a.rest('POST', '/rest/config/devices', { deviceID: b.id, addresses: [`tcp://127.0.0.1:${b.listen}`] });
  await b.rest('POST', '/rest/config/devices', { deviceID: a.id, addresses: [`tcp://127.0.0.1:${a.listen}`] });
  const folder = (path, peer) => ({
    id: 'bench', label: 'bench', path, type: 'sendreceive', fsWatcherEnabled: true, fsWatcherDelayS: 1,
    rescanIntervalS: 3600, devices: [{ deviceID: peer }],
  });
  const idle = async (dev, files) => {
    const s = await dev.rest('GET', '/rest/db/status?folder=bench').catch(() => null);
    return s !== null && s.state === 'idle' && s.localFiles === files;
  };
  return {
    name: 'syncthing', ports: [a.listen, b.listen], home,
    async share(dirA, files) {
      await a.rest('POST', '/rest/config/folders', folder(dirA, b.id));
      await waitUntil(() => idle(a, files), limitMs, "A's first scan");
    },
    async join(dirB) { await b.rest('POST', '/rest/config/folders', folder(dirB, a.id)); },
    log: () => `A:\n${a.log()}\nB:\n${b.log()}`,
    async stop() { await Promise.all([a.stop(), b.stop()]); },
  };
}

const programs = [velkarisPair, syncthingPair];

// ---- the figures

async function joined(makePair, fill) {
  const pair = await makePair();
  try {
    const dirA = join(pair.home, 'folder-a');
    const dirB = join(pair.home, 'folder-b');
    mkdirSync(dirA);
    const want = fill(dirA);
    await pair.share(dirA, want.size);
    countPorts(pair.ports);
    const t0 = performance.now();
    await pair.join(dirB);
    await waitUntil(() => matches(dirB, want), limitMs, `${pair.name}: the folder on B\n${pair.log()}`);
    return { pair, dirA, dirB, want, seconds: (performance.now() - t0) / 1000, bytes: wireBytes() };
  } catch (err) {
    await pair.stop();
    throw err;
  }
}

async function joinFigure(files, size) {
  const out = {};
  for (const make of programs) {
    const r = await joined(make, (dir) => writeTree(dir, files, size));
    await r.pair.stop();
    out[r.pair.name] = { seconds: r.seconds, wire: r.bytes / (files * size) };
  }
  return out;
}

async function editFigure() {
  const out = {};
  for (const make of programs) {
    const r = await joined(make, (dir) => writeTree(dir, 10, 1024));
    try {
      const times = [];
      for (let i = 0; i < edits; i++) {
        const rel = join('d0', `f${i % 10}.bin`);
        const body = randomBytes(1024);
        const t0 = performance.now();
        writeFileSync(join(r.dirA, rel), body);
        await waitUntil(() => {
          try { return readFileSync(join(r.dirB, rel)).equals(body); } catch { return false; }
        }, limitMs, `${r.pair.name}: edit ${i} on B`);
        times.push((performance.now() - t0) / 1000);
        await sleep(1500);
      }
      times.sort((x, y) => x - y);
      out[r.pair.name] = { seconds: times[Math.floor(times.length / 2)], all: times };
    } finally {
      await r.pair.stop();
    }
  }
  return out;
}

async function largeFigures() {
  const join1 = {};
  const delta = {};
  for (const make of programs) {
    let hash;
    const r = await joined(make, (dir) => {
      hash = writeLarge(join(dir, 'large.bin'), largeMiB);
      return new Map([['large.bin', hash]]);
    });
    try {
      join1[r.pair.name] = { seconds: r.seconds, wire: r.bytes / (largeMiB << 20) };
      // 1 MiB rewritten in place in the middle, as an editor saving a large file would
      const fd = openSync(join(r.dirA, 'large.bin'), 'r+');
      writeSync(fd, randomBytes(1 << 20), 0, 1 << 20, Math.floor(largeMiB / 2) * (1 << 20) + 12345);
      closeSync(fd);
      const want = new Map([['large.bin', await hashFile(join(r.dirA, 'large.bin'))]]);
      countPorts(r.pair.ports);
      const t0 = performance.now();
      await waitUntil(() => matches(r.dirB, want), limitMs, `${r.pair.name}: the changed file on B\n${r.pair.log()}`);
      delta[r.pair.name] = { seconds: (performance.now() - t0) / 1000, mib: wireBytes() / (1 << 20) };
    } finally {
      await r.pair.stop();
    }
  }
  return { join1, delta };
}

const rows = [];
const row = (figure, unit, v, s, target) => rows.push({ figure, unit, velkaris: v, syncthing: s, ratio: v / s, target });
try {
  if (only.includes('edit')) {
    const e = await editFigure();
    row('edit to peer, median', 's', e.velkaris.seconds, e.syncthing.seconds, '<= 1.2');
  }
  if (only.includes('t1')) {
    const f = await joinFigure(t1Files, 10 * 1024);
    row(`join ${t1Files} x 10 KiB`, 's', f.velkaris.seconds, f.syncthing.seconds, '');
    row(`join ${t1Files} x 10 KiB, wire / data`, 'x', f.velkaris.wire, f.syncthing.wire, '');
  }
  if (only.includes('t3')) {
    const f = await joinFigure(t3Files, 1024);
    row(`join ${t3Files} x 1 KiB`, 's', f.velkaris.seconds, f.syncthing.seconds, '<= 0.12');
    row(`join ${t3Files} x 1 KiB, wire / data`, 'x', f.velkaris.wire, f.syncthing.wire, 'velkaris <= 1.3');
  }
  if (only.includes('large') || only.includes('delta')) {
    const { join1, delta } = await largeFigures();
    row(`join ${largeMiB} MiB`, 's', join1.velkaris.seconds, join1.syncthing.seconds, '');
    row(`1 MiB changed in ${largeMiB} MiB`, 's', delta.velkaris.seconds, delta.syncthing.seconds, '<= 0.8');
    row(`1 MiB changed in ${largeMiB} MiB, wire`, 'MiB', delta.velkaris.mib, delta.syncthing.mib, 'velkaris <= 2.5');
  }
} finally {
  rmSync(root, { recursive: true, force: true });
}

const fmt = (n) => (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(3));
console.log('| figure | unit | velkaris | syncthing | ratio | target |');
console.log('|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.figure} | ${r.unit} | ${fmt(r.velkaris)} | ${fmt(r.syncthing)} | ${r.ratio.toFixed(2)} | ${r.target} |`);
}
