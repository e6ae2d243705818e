// Drives the built page in Debian's chromium against a fake program on loopback.
// Needs a network namespace of its own (scripts/netns.sh): chromium is started
// with its background traffic off, and the page talks only to 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import jsQR from 'jsqr';
import { sampleState, startFakeProgram } from './fake-program.mjs';
import { eventually } from './program.mjs';

const here = new URL('.', import.meta.url).pathname;
const dist = resolve(process.env.VELKARIS_PAGE_DIST ?? join(here, '../../dist'));
const shots = resolve(process.env.VELKARIS_PAGE_SHOTS ?? join(here, '../../test-output'));
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const token = 'test-token-0123';

let browser;
let profile;

before(async () => {
  assert.ok(existsSync(join(dist, 'index.html')), `no built page in ${dist}`);
  mkdirSync(shots, { recursive: true });
  profile = mkdtempSync(join(tmpdir(), 'velkaris-page-'));
  const root = process.getuid?.() === 0;
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    chromiumSandbox: !root,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run'],
    viewport: { width: 1100, height: 700 },
    colorScheme: 'dark',
    locale: 'tr-TR',
  });
  browser.setDefaultTimeout(15000);
});

after(async () => {
  await browser?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function waitUntil(cond, ms) {
  const end = Date.now() + ms;
  while (!cond()) {
    assert.ok(Date.now() < end, 'timed out waiting');
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function openPage({ prepare, ...opts } = {}) {
  const state = sampleState(Math.floor(Date.now() / 1000));
  prepare?.(state);
  const program = await startFakeProgram({ dist, token, state, existingDirs: ['/home/ayse/Yeni'], ...opts });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('dialog', (d) => {
    errors.push(`dialog: ${d.message()}`);
    void d.dismiss();
  });
  await page.goto(program.url);
  await page.getByText('Belgeler', { exact: true }).waitFor();
  return { page, program, errors, close: async () => { await page.close(); await program.close(); } };
}

test('folder list shows states, outside text as text, and the status bar', { timeout: 60000 }, async () => {
  const { page, program, errors, close } = await openPage();
  try {
    await page.getByText('Fotoğraflar <b>kalın</b>').waitFor();
    assert.equal(await page.locator('.folder-row b').count(), 0);
    await page.getByText('2 bagli').waitFor();
    await page.getByText('baglanti yok').waitFor();
    await page.getByText('Guncel').waitFor();
    await page.getByText('salt okunur').waitFor();
    await page.getByText('1 sorun').waitFor();
    await page.getByText('42 dosya · 3.5 MB · 5 dk once').waitFor();
    await page.getByText('1200 dosya · 5.5 GB · 40 MB / 100 MB').waitFor();
    await page.getByText('40%').waitFor();
    await page.getByText('Senkronize ediliyor... 4/10 dosya · 40 MB / 100 MB').waitFor();
    await page.getByText('1 cihaz eski sürümde').waitFor();
    await page.locator('html[data-theme=dark]').waitFor({ state: 'attached' });
    await page.screenshot({ path: join(shots, 'list-dark.png') });

    await page.getByRole('button', { name: 'Ekle', exact: true }).click();
    await page.getByText('Sifreli Klasor').waitFor();
    await page.screenshot({ path: join(shots, 'menu-dark.png') });
    await page.mouse.click(600, 400);
    await page.getByText('Sifreli Klasor').waitFor({ state: 'detached' });

    // A folder that finished its work shows the check mark for a while.
    Object.assign(program.state.folders[1], { state: 'idle', sync_done: 10, sync_bytes: 100 * 1024 * 1024 });
    program.emit('folders:updated');
    const busyRow = page.locator('.folder-row', { hasText: 'Resimler' });
    await busyRow.locator('.finished').waitFor();
    await busyRow.locator('.ring').waitFor({ state: 'detached' });
    await busyRow.locator('.folder-symbol').waitFor({ timeout: 5000 });

    // Removing asks first, and says the files stay where they are.
    const row = page.locator('.folder-row', { hasText: 'Belgeler' });
    await row.hover();
    await row.getByTitle('Kaldir').click();
    const ask = page.getByRole('alertdialog');
    await ask.getByText('Dosyalar diskte oldugu gibi kalir').waitFor();
    await ask.getByText('/home/ayse/Belgeler').waitFor();
    await ask.getByRole('button', { name: 'Vazgec' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(program.calls.filter((c) => c.method === 'RemoveFolder').length, 0);
    await row.hover();
    await row.getByTitle('Kaldir').click();
    await ask.getByRole('button', { name: 'Kaldir' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.folder-row').length === 1);
    await eventually(async () => assert.equal(await page.getByText('1 klasor').count(), 1));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('add dialog shows the error, fills the name from a picked path and adds', { timeout: 60000 }, async () => {
  const { page, program, errors, close } = await openPage();
  try {
    await page.getByRole('button', { name: 'Ekle', exact: true }).click();
    await page.getByText('Standart Klasor').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Yeni Klasor').waitFor();
    const submit = dialog.getByRole('button', { name: 'Ekle' });
    await eventually(async () => assert.equal(await submit.isDisabled(), true));

    await dialog.getByRole('button', { name: 'Sec' }).click();
    await page.waitForFunction(() => document.querySelector('input[name=name]')?.value === 'Belgeler');
    await dialog.locator('input[name=path]').fill('/home/ayse/Yok');
    await submit.click();
    await dialog.getByText('klasor bulunamadi: stat /home/ayse/Yok: no such file or directory').waitFor();
    await eventually(async () => assert.equal(await dialog.locator('input[name=name]').inputValue(), 'Belgeler'));
    await page.screenshot({ path: join(shots, 'dialog-error-dark.png') });

    await dialog.locator('input[name=name]').fill('Yeni <i>Klasör</i>');
    await dialog.locator('input[name=path]').fill('/home/ayse/Yeni');
    await dialog.getByText('Salt Okunur').click();
    await submit.click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Yeni <i>Klasör</i>').waitFor();
    await eventually(() => assert.deepEqual(program.calls.filter((c) => c.method === 'AddFolder').at(-1)?.args,
      ['Yeni <i>Klasör</i>', '/home/ayse/Yeni', true]));
    const row = page.locator('.folder-row', { hasText: 'Yeni <i>Klasör</i>' });
    await row.getByText('—').waitFor();
    await eventually(async () => assert.equal(await row.locator('.dot-accent').count(), 1));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('folder detail: files, approval, share key as QR', { timeout: 60000 }, async () => {
  const { page, program, errors, close } = await openPage();
  try {
    await page.getByText('Belgeler', { exact: true }).click();
    await page.getByText('/home/ayse/Belgeler').waitFor();
    const rows = page.locator('.file-row .file-path');
    await page.getByText('notlar.txt').waitFor();
    await eventually(async () => assert.deepEqual(await rows.allTextContents(),
      ['proje', 'notlar.txt', 'proje/<img src=x onerror=alert(1)>.md']));
    assert.equal(await page.locator('.file-list img').count(), 0);
    await page.getByText('1 es bagli').waitFor();
    await page.screenshot({ path: join(shots, 'detail-files-dark.png') });

    await page.getByRole('tab', { name: /Esler/ }).click();
    await page.getByText('Onay Bekleyenler (1)').waitFor();
    await page.getByText('12D3KooWNewcomerPeer...').waitFor();
    await page.getByText('Son: --').waitFor();
    await page.locator('[role=switch][aria-checked=false]').waitFor();
    await page.screenshot({ path: join(shots, 'detail-peers-dark.png') });
    await page.getByTitle('Onayla').click();
    // The pending row shows the same name, and the two lists refresh apart:
    // wait for it to go, then for the name among the folder's peers.
    await page.waitForFunction(() => !document.body.textContent.includes('Onay Bekleyenler'));
    await page.locator('.peer-row:not(.pending-row)', { hasText: 'Yeni Cihaz' }).waitFor();
    await eventually(() => assert.deepEqual(program.calls.find((c) => c.method === 'ApprovePeer')?.args,
      ['0123456789abcdef0123456789abcdef', '12D3KooWNewcomerPeerIdentifier123456']));

    await page.getByRole('switch').click();
    await page.waitForFunction(() => document.querySelector('[role=switch]')?.getAttribute('aria-checked') === 'true');

    await page.getByRole('tab', { name: 'Paylas' }).click();
    await page.getByText('Paylasim Anahtari').waitFor();
    // the code is drawn once the key has come
    await eventually(async () => {
      const pixels = await page.locator('canvas.qr').evaluate((c) => {
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
        return { w: d.width, h: d.height, data: Array.from(d.data) };
      });
      assert.equal(pixels.w, 180);
      const code = jsQR(Uint8ClampedArray.from(pixels.data), pixels.w, pixels.h);
      assert.equal(code?.data, '0123456789abcdef0123456789abcdef');
    });
    await page.screenshot({ path: join(shots, 'detail-share-dark.png') });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('settings: language at once, update panel, theme stored', { timeout: 60000 }, async () => {
  const { page, program, errors, close } = await openPage();
  try {
    await page.getByRole('button', { name: 'Ayarlar' }).click();
    await page.getByRole('heading', { name: 'Ayarlar' }).waitFor();
    await page.getByText('Velkaris v0.19.0').waitFor();
    await eventually(async () => assert.equal(await page.locator('#device-name').inputValue(), 'Masaüstü'));

    await page.getByRole('radio', { name: 'English' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByText('Quit Application').waitFor();
    await eventually(() => assert.deepEqual(program.calls.find((c) => c.method === 'SetLanguage')?.args, ['en']));
    // The whole page follows, not only this view.
    await page.getByRole('button', { name: 'Folders' }).waitFor();
    await page.locator('html[lang=en]').waitFor({ state: 'attached' });

    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByText('New version available: v0.20.0').waitFor();
    await page.getByText('Daha hızlı eşitleme ve <script>alert(1)</script> düzeltmeler.').waitFor();
    await page.screenshot({ path: join(shots, 'settings-dark.png') });

    await page.getByRole('radio', { name: 'Light' }).click();
    await page.locator('html[data-theme=light]').waitFor({ state: 'attached' });
    await eventually(async () => assert.equal(await page.evaluate(() => localStorage.getItem('velkaris-theme')), 'light'));
    await page.screenshot({ path: join(shots, 'settings-light.png') });
    await page.getByRole('button', { name: 'Folders' }).click();
    await page.getByText('Belgeler', { exact: true }).waitFor();
    await page.screenshot({ path: join(shots, 'list-light.png') });
    await page.getByText('Belgeler', { exact: true }).click();
    await page.getByText('notlar.txt').waitFor();
    await page.screenshot({ path: join(shots, 'detail-files-light.png') });

    // "System" follows the OS preference while chosen.
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByRole('radio', { name: 'System' }).click();
    await page.locator('html[data-theme=dark]').waitFor({ state: 'attached' });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');

    await page.locator('#device-name').fill('Çalışma Masası');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction(() => !document.body.textContent.includes('Save'));
    await eventually(() => assert.deepEqual(program.calls.find((c) => c.method === 'SetDeviceName')?.args, ['Çalışma Masası']));

    // Limits are shown and set in KB/s; the program takes bytes per second.
    await eventually(async () => {
      assert.equal(await page.locator('#upload-limit').inputValue(), '512');
      assert.equal(await page.locator('#download-limit').inputValue(), '0');
    });
    await page.locator('#download-limit').fill('2048');
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.waitForFunction(() => !document.body.textContent.includes('Apply'));
    await eventually(() => assert.deepEqual(program.calls.find((c) => c.method === 'SetBandwidthLimits')?.args,
      [512 * 1024, 2048 * 1024]));

    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByRole('button', { name: 'Update and restart' }).click();
    await page.getByText('Updated to v0.20.0! Restarting...').waitFor();
    await page.getByText('Velkaris v0.20.0').waitFor();
    await page.getByText('New version available').waitFor({ state: 'detached' });
    await page.locator('body > canvas').first().waitFor({ state: 'attached' });
    await page.screenshot({ path: join(shots, 'applied-dark.png') });
    await waitUntil(() => program.calls.some((c) => c.method === 'RestartApp'), 8000);
    const applied = program.calls.find((c) => c.method === 'ApplyUpdate').at;
    const restarted = program.calls.find((c) => c.method === 'RestartApp').at;
    assert.ok(restarted - applied >= 2900, `restart ${restarted - applied} ms after the update`);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('an empty program shows the first-run screen', { timeout: 60000 }, async () => {
  const state = sampleState(0);
  state.folders = [];
  const program = await startFakeProgram({ dist, token, state });
  const page = await browser.newPage();
  try {
    await page.goto(program.url);
    await page.getByText('Henuz klasor yok').waitFor();
    await page.getByText('Baslamak icin yukaridaki "+ Ekle" butonunu kullanin.').waitFor();
    await page.getByRole('button', { name: 'Klasore Katil' }).click();
    await page.getByRole('dialog').getByText('Klasore Katil').waitFor();
    await page.getByPlaceholder('Yapistirin...').waitFor();
    await page.screenshot({ path: join(shots, 'join-dark.png') });
  } finally {
    await page.close();
    await program.close();
  }
});

test('inside the desktop window: calls through the message handler, window buttons', { timeout: 60000 }, async () => {
  const state = sampleState(Math.floor(Date.now() / 1000));
  const program = await startFakeProgram({ dist, token, state });
  const page = await browser.newPage();
  try {
    // A stand-in for the shell: answers each posted call through the reply hook.
    await page.addInitScript(() => {
      const answers = {
        GetFolders: [{ id: 'k1', label: 'Masaüstü klasörü', path: '/m', state: 'idle', share_key: 'k1',
          file_count: 1, total_size: 1, last_scan: 0, connected_peers: 0, sync_total: 0, sync_done: 0,
          sync_bytes: 0, sync_total_bytes: 0, auto_accept_peers: true, read_only: false, paused: false, error: '' }],
        GetDeviceInfo: { id: 'D', name: 'n', listen_port: 0 },
        GetPlatform: 'linux',
        GetLanguage: 'tr',
      };
      window.__posted = [];
      window.webkit = { messageHandlers: { velkaris: { postMessage(text) {
        const msg = JSON.parse(text);
        window.__posted.push(msg);
        setTimeout(() => {
          if (msg.method === 'AddFolder') window.__velkarisReply(msg.id, false, 'bu klasor zaten kullaniliyor: X');
          else if (msg.method in answers) window.__velkarisReply(msg.id, true, answers[msg.method]);
          else if (msg.method === 'GetConnectionInfo') window.__velkarisReply(msg.id, false, 'not started');
          else window.__velkarisReply(msg.id, true, null);
        }, 5);
      } } } };
    });
    await page.goto(program.url);
    await page.getByText('Masaüstü klasörü').waitFor();
    await page.getByRole('button', { name: 'Pencereyi kapat' }).waitFor();
    await page.screenshot({ path: join(shots, 'desktop-dark.png') });
    await page.getByRole('button', { name: 'Simge durumuna kucult' }).click();
    await page.getByRole('button', { name: 'Pencereyi kapat' }).click();
    await page.locator('.header-centre').dblclick();
    const posted = await eventually(async () => {
      const methods = await page.evaluate(() => window.__posted.map((m) => m.method));
      for (const m of ['GetFolders', 'GetPlatform', 'window:minimise', 'window:hide', 'window:toggleMaximise', 'window:startDrag']) {
        assert.ok(methods.includes(m), `${m} in ${methods.join(',')}`);
      }
      return methods;
    });
    const ids = await page.evaluate(() => window.__posted.map((m) => m.id));
    assert.equal(new Set(ids).size, ids.length);

    // An event from the shell refreshes at once.
    const before = posted.filter((m) => m === 'GetFolders').length;
    await page.evaluate(() => window.__velkarisEmit('folders:updated'));
    await page.waitForFunction((n) => window.__posted.filter((m) => m.method === 'GetFolders').length > n, before);

    // An error reply reaches the dialog as its text.
    await page.getByRole('button', { name: 'Ekle', exact: true }).click();
    await page.getByText('Standart Klasor').click();
    await page.locator('input[name=name]').fill('a');
    await page.locator('input[name=path]').fill('/m');
    await page.getByRole('dialog').getByRole('button', { name: 'Ekle' }).click();
    await page.getByText('bu klasor zaten kullaniliyor: X').waitFor();
    assert.equal(program.calls.length, 0, 'nothing went over HTTP');
  } finally {
    await page.close();
    await program.close();
  }
});

const docsId = '0123456789abcdef0123456789abcdef';
const photosId = 'fedcba9876543210fedcba9876543210';

test('problem codes and local changes: never up to date, shown on the row and in the detail', { timeout: 60000 }, async () => {
  const nowS = Math.floor(Date.now() / 1000);
  const { page, program, errors, close } = await openPage({
    prepare: (state) => {
      Object.assign(state.folders[0], { state: 'error', problem: 'marker_missing',
        error: 'klasor isareti bulunamadi: /home/ayse/Belgeler/.velkaris-folder' });
      Object.assign(state.folders[1], { state: 'idle', sync_total: 0, sync_errors: null, local_changes: 3 });
      // The engine's state may lag behind the code for a moment.
      state.folders.push({ ...state.folders[0], id: 'aa'.repeat(16), share_key: 'aa'.repeat(16), label: 'Yedek',
        path: '/mnt/yedek', state: 'idle', problem: 'disk_full', error: '' });
      state.localChanges[photosId] = [
        { path: 'tatil/deniz.jpg', kind: 'modified', size: 2 * 1024 * 1024, mod_time: nowS - 60 },
        { path: 'not.txt', kind: 'created', size: 12, mod_time: nowS - 30 },
        { path: 'eski.png', kind: 'deleted', size: 0, mod_time: 0 },
      ];
      state.failures.RevertLocalChanges = 'salt okunur klasor geri alinamadi: izin yok';
    },
  });
  try {
    const docs = page.locator('.folder-row', { hasText: 'Belgeler' });
    const photos = page.locator('.folder-row', { hasText: 'Resimler' });
    const spare = page.locator('.folder-row', { hasText: 'Yedek' });
    await docs.getByText('Klasör işareti eksik: disk takılı mı?').waitFor();
    await spare.getByText('Yeterli boş disk alanı yok').waitFor();
    await photos.getByText('3 yerel değişiklik').waitFor();
    for (const row of [docs, photos, spare]) {
      await eventually(async () => {
        assert.equal(await row.locator('.state-label').textContent(), 'Hata');
        assert.equal(await row.locator('.dot-red').count(), 1);
      });
    }
    assert.equal(await page.getByText('Guncel').count(), 0);
    await eventually(async () => assert.match(await docs.locator('.problem-line').getAttribute('title'), /\.velkaris-folder/));
    await page.screenshot({ path: join(shots, 'list-problems-dark.png') });

    await docs.click();
    await page.getByText('/home/ayse/Belgeler', { exact: true }).waitFor();
    const panel = page.locator('.problem-panel');
    await panel.getByText('Klasör işareti eksik: disk takılı mı?').waitFor();
    await panel.getByText('klasor isareti bulunamadi: /home/ayse/Belgeler/.velkaris-folder').waitFor();
    await eventually(async () => assert.equal(await page.locator('.detail-state').textContent(), 'Hata'));
    await page.locator('.icon-btn.back').click();

    await photos.click();
    const local = page.locator('.local-panel');
    await local.getByText('3 yerel değişiklik').waitFor();
    await eventually(async () => assert.equal(await page.locator('.detail-state').textContent(), 'Hata'));
    await local.locator('.file-row').nth(2).waitFor();
    await eventually(async () => {
      assert.deepEqual(await local.locator('.file-path').allTextContents(), ['tatil/deniz.jpg', 'not.txt', 'eski.png']);
      assert.deepEqual(await local.locator('.change-kind').allTextContents(), ['değiştirildi', 'eklendi', 'silindi']);
    });
    await local.getByText('2 MB').waitFor();
    await page.screenshot({ path: join(shots, 'detail-local-changes-dark.png') });

    const reverts = () => program.calls.filter((c) => c.method === 'RevertLocalChanges');
    // Asking first; backing out calls nothing.
    await local.getByRole('button', { name: 'Geri al', exact: true }).click();
    await local.getByRole('button', { name: 'Vazgeç' }).click();
    await local.getByRole('button', { name: 'Geri al', exact: true }).waitFor();
    assert.equal(reverts().length, 0);

    // A failed revert says so and leaves the changes listed.
    await local.getByRole('button', { name: 'Geri al', exact: true }).click();
    await local.getByRole('button', { name: 'Evet, geri al' }).click();
    await local.getByText('Geri alınamadı: salt okunur klasor geri alinamadi: izin yok').waitFor();
    assert.equal(await local.locator('.file-row').count(), 3);

    delete program.state.failures.RevertLocalChanges;
    await local.getByRole('button', { name: 'Evet, geri al' }).click();
    await local.waitFor({ state: 'detached' });
    await eventually(() => assert.deepEqual(reverts().map((c) => c.args), [[photosId], [photosId]]));
    await page.waitForFunction(() => document.querySelector('.detail-state')?.textContent === 'Guncel');
    await eventually(async () => assert.equal(await page.getByText('yerel değişiklik').count(), 0));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('versions tab lists kept files and restores the chosen one', { timeout: 60000 }, async () => {
  const { page, program, errors, close } = await openPage();
  try {
    await page.getByText('Belgeler', { exact: true }).click();
    await page.getByRole('tab', { name: /Sürümler/ }).click();
    const rows = page.locator('.version-row-item');
    await rows.first().waitFor();
    await eventually(async () => {
      assert.deepEqual(await rows.locator('.file-path').allTextContents(), ['notlar.txt', 'proje/plan.md']);
      assert.deepEqual(await rows.locator('.file-size').allTextContents(), ['1 KB', '3 MB']);
      assert.match(await rows.first().locator('.version-kept').textContent(), /^Saklandı: \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d$/);
    });
    await page.screenshot({ path: join(shots, 'detail-versions-dark.png') });

    await rows.nth(1).getByRole('button', { name: 'Geri yükle' }).click();
    await page.waitForFunction(() => document.querySelector('.version-row-item .file-path')?.textContent === 'proje/plan.md'
      && document.querySelectorAll('.version-row-item').length === 2
      && !!document.querySelector('.version-row-item:nth-child(1) .version-kept'));
    const restores = () => program.calls.filter((c) => c.method === 'RestoreFileVersion');
    await eventually(() => assert.deepEqual(restores().map((c) => c.args), [[docsId, 'proje/plan.md~20261219-080000']]));
    // The file the restore replaced is now listed in its place.
    await eventually(async () => assert.deepEqual(await rows.locator('.file-path').allTextContents(), ['proje/plan.md', 'notlar.txt']));

    // A restore that fails says so.
    program.state.failures.RestoreFileVersion = 'surum geri yuklenemedi: disk dolu';
    await rows.nth(1).getByRole('button', { name: 'Geri yükle' }).click();
    await page.getByText('Geri yüklenemedi: surum geri yuklenemedi: disk dolu').waitFor();
    await eventually(() => assert.deepEqual(restores().at(-1)?.args, [docsId, 'notlar.txt~20261220-091500']));
    await eventually(async () => assert.equal(await rows.count(), 2));

    await page.locator('.icon-btn.back').click();
    await page.getByText('Fotoğraflar <b>kalın</b>').click();
    await page.getByRole('tab', { name: /Sürümler/ }).click();
    await page.getByText('Henüz sürüm yok').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('join dialog checks the share key before calling JoinFolder', { timeout: 60000 }, async () => {
  const { page, program, errors, close } = await openPage();
  try {
    await page.getByRole('button', { name: 'Ekle', exact: true }).click();
    await page.getByText('Anahtar veya Link Gir').click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('input[name=name]').fill(' Ortak ');
    await dialog.locator('input[name=path]').fill('/home/ayse/Ortak');
    const keyField = dialog.locator('input[name=key]');
    const submit = dialog.getByRole('button', { name: 'Katil' });
    const message = dialog.getByText('Paylaşım anahtarı 32 karakterlik onaltılık bir anahtar olmalı');
    const joins = () => program.calls.filter((c) => c.method === 'JoinFolder');

    const key = 'c0ffee00c0ffee00c0ffee00c0ffee00';
    for (const bad of ['abc', `${key}0`, key.slice(1), `${key.slice(0, 31)}g`, `${key.slice(0, 16)} ${key.slice(16)}`,
      `https://velkaris.example/j/${key}`]) {
      await keyField.fill(bad);
      await eventually(async () => assert.equal(await message.count(), 0, 'typing clears the message'));
      await submit.click();
      await message.waitFor();
    }
    await page.screenshot({ path: join(shots, 'join-bad-key-dark.png') });
    assert.equal(joins().length, 0);

    // An error from the program still reaches the dialog.
    await keyField.fill(docsId);
    await submit.click();
    await dialog.getByText('bu klasor zaten ekli').waitFor();
    await eventually(async () => assert.equal(await message.count(), 0));

    // Blanks from pasting and upper case give the key itself; name and path go as typed.
    await keyField.fill(`  ${key.toUpperCase()}\t`);
    await submit.click();
    await dialog.waitFor({ state: 'detached' });
    await eventually(() => assert.deepEqual(joins().map((c) => c.args), [
      [docsId, ' Ortak ', '/home/ayse/Ortak', false],
      [key, ' Ortak ', '/home/ayse/Ortak', false],
    ]));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('devices view: what each online device is fetching or being sent, with its progress', { timeout: 60000 }, async () => {
  const laptop = '12D3KooWLaptopAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';
  const phone = '12D3KooWPhoneBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB';
  const gone = '12D3KooWGoneCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC';
  const move = (peer, direction, path, done, total) => ({
    peer, peer_name: '', folder_id: docsId, folder_label: 'Belgeler', path, direction, done, total, elapsed_ms: 4000,
  });
  const { page, program, errors, close } = await openPage({
    prepare: (state) => {
      const dev = (id, name, connected) => ({
        id, name, connected, last_seen: state.now ?? 1767000000, address: '/ip4/192.168.1.9/tcp/22000',
        folders: [{ id: docsId, label: 'Belgeler' }], waiting: [],
      });
      state.devices = [dev(laptop, 'Dizüstü', true), dev(phone, 'Telefon', true), dev(gone, 'Eski', false)];
      state.transfers = [
        move(laptop, 'upload', 'sunum.pdf', 3 * 1048576, 4 * 1048576),
        move(laptop, 'download', 'video.mp4', 512 * 1024, 2 * 1048576),
      ];
    },
  });
  try {
    await page.getByRole('button', { name: 'Cihazlar' }).click();
    const row = (id) => page.locator(`[data-device="${id}"]`);
    const lines = row(laptop).locator('.transfer');
    await eventually(async () => {
      assert.deepEqual(await lines.evaluateAll((ls) => ls.map((l) => `${l.dataset.direction} ${l.dataset.path}`)),
        ['download video.mp4', 'upload sunum.pdf'], 'what comes from the device first');
      assert.deepEqual(await lines.locator('.transfer-figures').allTextContents(), ['25% · 512 KB / 2 MB', '75% · 3 MB / 4 MB']);
      assert.deepEqual(await lines.getByRole('progressbar').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-valuenow'))),
        ['25', '75']);
    });
    await row(phone).getByText('Şu an aktarım yok').waitFor();
    assert.equal(await row(gone).locator('.transfers, .transfers-none').count(), 0, 'an offline device moves nothing');
    await page.screenshot({ path: join(shots, 'devices-transfers-dark.png') });

    // The figures follow the transfer while the view stays open.
    program.state.transfers = [move(laptop, 'download', 'video.mp4', 2 * 1048576 - 1, 2 * 1048576)];
    await eventually(async () => {
      assert.deepEqual(await lines.locator('.transfer-figures').allTextContents(), ['99% · 2 MB / 2 MB']);
    });
    program.state.transfers = null;
    await row(laptop).getByText('Şu an aktarım yok').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('settings: the quit hint says what closing the window does here', { timeout: 60000 }, async () => {
  const cases = [
    ['hide', 'Pencereyi kapatmak uygulamayı sistem tepsisine küçültür.'],
    ['ask', 'Bu masaüstünde bildirim alanı yok: pencereyi kapatmak Velkaris\'ten çıkar.'],
    ['quit', 'Bu masaüstünde bildirim alanı yok: pencereyi kapatmak Velkaris\'ten çıkar.'],
    ['minimise', 'Pencereyi kapatmak onu simge durumuna küçültür; Velkaris çalışmaya devam eder.'],
    ['', 'Bu sayfayı kapatmak programı durdurmaz; durdurmak için bu düğmeyi kullanın.'],
  ];
  for (const [behaviour, want] of cases) {
    const { page, errors, close } = await openPage({ prepare: (state) => { state.closeBehaviour = behaviour; } });
    try {
      await page.getByRole('button', { name: 'Ayarlar' }).click();
      await eventually(async () => assert.equal(await page.locator('.quit-hint').textContent(), want, behaviour));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  }
});
