// Two real programs in one private network namespace, each with its own home
// and bridge; the browser drives the first one's page. The second joins the
// first's folder; with automatic acceptance off, the first user approves it
// on the page, and only then does the folder's file reach the second device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { eventually } from './program.mjs';

const here = new URL('.', import.meta.url).pathname;
const binary = process.env.VELKARIS_BINARY ?? resolve(here, '../../../build/velkaris');
const shots = resolve(process.env.VELKARIS_PAGE_SHOTS ?? join(here, '../../test-output'));
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

let root;
let browser;
const running = [];

async function waitUntil(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function readOr(path, fallback = '') {
  try { return readFileSync(path, 'utf8'); } catch { return fallback; }
}

// One program with an empty home; resolves once its bridge is up and its
// start-up is done.
async function startDevice(name, listenPort) {
  const home = join(root, name);
  const data = join(home, '.velkaris');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'config.json'), JSON.stringify({ device_name: name, listen_port: listenPort, language: 'tr' }));
  const out = [];
  const proc = spawn(binary, [], {
    env: { ...process.env, HOME: home, VELKARIS_HEADLESS: '1', VELKARIS_GUI_ADDR: '127.0.0.1:0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.on('data', (d) => out.push(d));
  proc.stderr.on('data', (d) => out.push(d));
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  const dev = { name, home, proc, exited, log: () => readOr(join(data, 'velkaris.log')), output: () => Buffer.concat(out).toString() };
  running.push(dev);
  await waitUntil(() => readOr(join(data, 'gui_url')) !== '', 20000, `${name}'s bridge`);
  await waitUntil(() => dev.log().includes('Velkaris started. Device ID: '), 20000, `${name}'s start-up`);
  // "http://127.0.0.1:PORT/#token=TOKEN"
  dev.url = readOr(join(data, 'gui_url')).trim();
  const u = new URL(dev.url);
  dev.origin = u.origin;
  dev.token = new URLSearchParams(u.hash.slice(1)).get('token');
  dev.call = async (method, ...args) => {
    const res = await fetch(`${dev.origin}/api/call/${method}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${dev.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    assert.equal(res.status, 200, `${name} ${method}`);
    const body = await res.json();
    assert.ok(!body.error, `${name} ${method}: ${body.error}`);
    return body.result;
  };
  return dev;
}

before(async () => {
  assert.ok(existsSync(binary), `no program at ${binary}`);
  mkdirSync(shots, { recursive: true });
  root = mkdtempSync(join(tmpdir(), 'velkaris-devices-'));
  browser = await chromium.launchPersistentContext(join(root, 'profile'), {
    executablePath: browserPath,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run'],
    viewport: { width: 1100, height: 700 },
    colorScheme: 'light',
    locale: 'tr-TR',
  });
  browser.setDefaultTimeout(15000);
});

after(async () => {
  await browser?.close();
  for (const d of running) if (d.proc.exitCode === null && d.proc.signalCode === null) d.proc.kill('SIGKILL');
  await Promise.all(running.map((d) => d.exited));
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a joining device waits for approval on the page, then receives the folder', { timeout: 150000 }, async () => {
  const a = await startDevice('masaustu', 43471);
  const b = await startDevice('dizustu', 43472);
  const dirA = join(root, 'sync-a');
  const dirB = join(root, 'sync-b');
  mkdirSync(dirA);
  writeFileSync(join(dirA, 'not.txt'), 'merhaba');
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  try {
    await page.goto(a.url);
    await page.getByText('Henuz klasor yok').waitFor();

    // A's user adds the folder and turns automatic acceptance off.
    await page.getByRole('button', { name: 'Ekle', exact: true }).click();
    await page.getByText('Standart Klasor').click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('input[name=name]').fill('Belgeler');
    await dialog.locator('input[name=path]').fill(dirA);
    await dialog.getByRole('button', { name: 'Ekle' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Belgeler', { exact: true }).click();
    await page.getByText(dirA).waitFor();
    await page.getByRole('tab', { name: /Esler/ }).click();
    const toggle = page.getByRole('switch');
    if ((await toggle.getAttribute('aria-checked')) === 'true') await toggle.click();
    await page.waitForFunction(() => document.querySelector('[role=switch]')?.getAttribute('aria-checked') === 'false');

    // A has the file in its index before B asks, so nothing but the approval
    // keeps it from B.
    await waitUntil(async () => (await a.call('GetFolders'))[0]?.file_count === 1, 20000, "A's scan");
    const [folder] = await a.call('GetFolders');
    assert.equal(folder.auto_accept_peers, false, 'the switch reached the program');
    const idB = (await b.call('GetDeviceInfo')).id;

    // B joins with the share key and dials A.
    await b.call('JoinFolder', folder.share_key, 'Belgeler', dirB, false);
    await b.call('ConnectToPeer', await a.call('GetNodeAddr'));

    await page.getByText('Onay Bekleyenler (1)').waitFor({ timeout: 45000 });
    await page.screenshot({ path: join(shots, 'devices-pending.png') });
    // Its first request may come before its name: the row is known by its ID.
    const row = page.locator('.pending-row', { hasText: `${idB.slice(0, 20)}...` });
    await row.waitFor();
    assert.equal(existsSync(join(dirB, 'not.txt')), false, 'the file went out before the approval');

    // The waiting device shows on its folder's row and in the header, and once in
    // the device view, where it is approved.
    await page.getByRole('button', { name: 'Geri', exact: true }).click();
    const folderRow = page.locator('.folder-row', { hasText: 'Belgeler' });
    await folderRow.getByText('1 onay bekliyor').waitFor();
    await page.getByRole('button', { name: /Cihazlar/ }).locator('.badge', { hasText: '1' }).waitFor();
    await page.getByRole('button', { name: /Cihazlar/ }).click();
    const deviceRow = page.locator(`[data-device="${idB}"]`);
    await deviceRow.getByText('Onay bekliyor: Belgeler').waitFor();
    assert.equal(await page.locator(`[data-device="${idB}"]`).count(), 1, 'the waiting device is listed once');
    await page.screenshot({ path: join(shots, 'devices-view-pending.png') });
    // from the keyboard: the approve button takes Enter
    await deviceRow.getByRole('button', { name: /Onayla/ }).focus();
    await page.keyboard.press('Enter');
    await deviceRow.getByText('Onay bekliyor').waitFor({ state: 'detached' });
    await deviceRow.getByText('Klasorler: Belgeler').waitFor({ timeout: 45000 });
    await deviceRow.getByText('Cevrimici').waitFor({ timeout: 45000 });
    await page.getByRole('button', { name: /Klasorler/ }).click();
    await page.getByRole('button', { name: 'Belgeler', exact: true }).click();
    await page.getByRole('tab', { name: /Esler/ }).click();
    await page.waitForFunction(() => !document.body.textContent.includes('Onay Bekleyenler'));
    await page.locator('.peer-row', { hasText: 'dizustu' }).getByText('Cevrimici').waitFor({ timeout: 45000 });
    await eventually(async () => assert.equal((await a.call('GetFolders'))[0].connected_peers, 1), 45000);

    await waitUntil(() => readOr(join(dirB, 'not.txt'), null) === 'merhaba', 60000,
      `the file on B; B's log:\n${b.log()}\nA's log:\n${a.log()}`);
    await page.screenshot({ path: join(shots, 'devices-approved.png') });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }

  for (const d of [a, b]) {
    await d.call('QuitApp').catch(() => {});
    const { code } = await d.exited;
    assert.equal(code, 0, `${d.name} exit status; output:\n${d.output()}`);
    assert.ok(d.log().includes('Velkaris stopped'), `${d.name} did not stop cleanly`);
  }
});
