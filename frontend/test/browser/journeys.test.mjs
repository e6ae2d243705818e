// The page against real headless programs: each state a folder can be in is
// told as such and never as up to date; the program going away under an open
// page, a page opened without its token and an unreadable settings file are
// said plainly; the main journeys work from the keyboard alone; in English no
// Turkish text is left on screen; and a file changed on two devices while they
// were apart is shown as a conflict and resolved from the page, alike on both.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, utimesSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary, eventually, launchBrowser, readOr, shots, startProgram, waitUntil } from './program.mjs';

let root;
let browser;
const running = [];

before(async () => {
  assert.ok(existsSync(binary), `no program at ${binary}`);
  mkdirSync(shots, { recursive: true });
  root = mkdtempSync(join(tmpdir(), 'velkaris-journeys-'));
  browser = await launchBrowser(join(root, 'profile'));
});

after(async () => {
  await browser?.close();
  for (const d of running) if (d.proc.exitCode === null && d.proc.signalCode === null) d.proc.kill('SIGKILL');
  await Promise.all(running.map((d) => d.exited));
  if (root) rmSync(root, { recursive: true, force: true });
});

async function start(name, opts) {
  const dev = await startProgram(root, name, opts);
  running.push(dev);
  return dev;
}

// A file the scanner takes at once: it leaves files alone while they still change.
function settled(path, text) {
  writeFileSync(path, text);
  const old = new Date(Date.now() - 5 * 60 * 1000);
  utimesSync(path, old, old);
}

async function openPage(dev, url = dev.url) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(url);
  return { page, errors };
}

const rowOf = (page, label) => page.locator('.folder-row', { has: page.getByRole('button', { name: label, exact: true }) });

test('each state of a folder is told, on its row and in its detail, never as up to date', { timeout: 150000 }, async () => {
  const a = await start('durumlar', { listenPort: 43481 });
  const dir = (n) => {
    const d = join(root, 'states', n);
    mkdirSync(d, { recursive: true });
    return d;
  };
  const add = async (label, d, readOnly = false) => a.call('AddFolder', label, d, readOnly);

  const waiting = dir('bekleyen');
  settled(join(waiting, 'a.txt'), 'a');
  await add('Bekleyen', waiting);

  const paused = dir('duran');
  settled(join(paused, 'a.txt'), 'a');
  const pausedId = await add('Duran', paused);
  await a.call('SetFolderPaused', pausedId, true);

  const conflicted = dir('cakisan');
  settled(join(conflicted, 'plan.txt'), 'bizim');
  settled(join(conflicted, 'plan.sync-conflict-20240131-154502-ABCDEFGH.txt'), 'onlarin');
  await add('Cakisan', conflicted);

  const gone = dir('kaybolan');
  const goneId = await add('Kaybolan', gone);
  rmSync(gone, { recursive: true, force: true });
  await a.call('RescanFolder', goneId);

  const kept = dir('salt');
  const keptId = await add('Salt', kept, true);
  await waitUntil(async () => (await a.call('GetFolders')).find((f) => f.id === keptId)?.last_scan > 0, 20000, 'first scan');
  settled(join(kept, 'yerel.txt'), 'burada yazildi');
  await a.call('RescanFolder', keptId);
  await waitUntil(async () => (await a.call('GetFolders')).find((f) => f.id === keptId)?.local_changes > 0, 20000,
    "the read-only folder's local change");

  const { page, errors } = await openPage(a);
  try {
    // label, what the row's state says, a line the row shows beside it
    const cases = [
      ['Bekleyen', 'Cihaz bekleniyor', null],
      ['Duran', 'Duraklatildi', null],
      ['Cakisan', '1 cakisma', null],
      ['Kaybolan', 'Hata', 'Klasör işareti eksik: disk takılı mı?'],
      ['Salt', 'Hata', '1 yerel değişiklik'],
    ];
    for (const [label, state, line] of cases) {
      const row = rowOf(page, label);
      await row.locator('.state-label', { hasText: state }).waitFor();
      if (line) await row.getByText(line).waitFor();
      // "not connected" is no fault of a folder that has never met a device
      assert.equal(await row.locator('.peer-badge.red').count(), 0, `${label}: red badge`);
    }
    assert.equal(await page.getByText('Guncel').count(), 0, 'a folder said up to date');
    await page.screenshot({ path: join(shots, 'journey-states.png') });

    for (const [label, state] of cases) {
      await rowOf(page, label).getByRole('button', { name: label, exact: true }).click();
      await page.locator('.detail-state', { hasText: state }).waitFor();
      assert.equal(await page.getByText('Guncel').count(), 0, `${label}'s detail said up to date`);
      if (label === 'Cakisan') await page.locator('.conflict-panel').getByText('1 cakisma').waitFor();
      await page.getByRole('button', { name: 'Geri', exact: true }).click();
      await rowOf(page, label).waitFor();
    }

    // The conflict resolved from the page: the copy's bytes take the name, the
    // file they replace is kept among the versions, and the folder is whole again.
    await rowOf(page, 'Cakisan').getByRole('button', { name: 'Cakisan', exact: true }).click();
    const item = page.locator('.conflict-item', { hasText: 'plan.txt' });
    await item.getByText('Klasordeki surum').waitFor();
    await item.getByText('Cakisma kopyasi').waitFor();
    await item.getByText('ABCDEFGH').waitFor();
    await item.getByText('durumlar').waitFor();
    await item.getByRole('button', { name: 'Kopyayi tut' }).click();
    await page.locator('.conflict-panel').waitFor({ state: 'detached' });
    await page.locator('.detail-state', { hasText: 'Cihaz bekleniyor' }).waitFor();
    await eventually(() => {
      assert.equal(readFileSync(join(conflicted, 'plan.txt'), 'utf8'), 'onlarin');
      assert.equal(existsSync(join(conflicted, 'plan.sync-conflict-20240131-154502-ABCDEFGH.txt')), false);
      const kept = readdirSync(join(conflicted, '.velkaris-versions'));
      assert.equal(kept.length, 1);
      assert.equal(readFileSync(join(conflicted, '.velkaris-versions', kept[0]), 'utf8'), 'bizim');
    });
    await page.getByRole('button', { name: 'Geri', exact: true }).click();

    // Resuming from the detail: the folder scans and is paused no more.
    await rowOf(page, 'Duran').getByRole('button', { name: 'Duran', exact: true }).click();
    await page.getByRole('button', { name: 'Devam et' }).click();
    await page.getByRole('button', { name: 'Duraklat' }).waitFor();
    await page.locator('.detail-state', { hasText: 'Cihaz bekleniyor' }).waitFor();
    await eventually(async () => assert.equal((await a.call('GetFolders')).find((f) => f.id === pausedId).paused, false));

    // the smallest window still holds the whole layout: nothing wider than the page
    await page.setViewportSize({ width: 640, height: 480 });
    for (const view of ['Klasorler', 'Cihazlar', 'Etkinlik', 'Ayarlar']) {
      await page.getByRole('button', { name: view }).click();
      // the view and its button's state are drawn together
      await page.getByRole('button', { name: view, pressed: true }).waitFor();
      const over = await page.evaluate(() => ['.header', '.main', '.statusbar']
        .map((sel) => document.querySelector(sel))
        .filter((el) => el && el.scrollWidth > el.clientWidth + 1)
        .map((el) => el.className));
      assert.deepEqual(over, [], `${view} overflows at 640 x 480`);
    }
    await page.getByRole('button', { name: 'Klasorler' }).click();
    await page.screenshot({ path: join(shots, 'journey-640x480.png') });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
  await a.stop();
});

test('a page without its token says how to open it; a stopped program is said within seconds', { timeout: 120000 }, async () => {
  const a = await start('baglanti', { listenPort: 43482 });
  {
    const { page } = await openPage(a, `${a.origin}/`);
    try {
      await page.getByText('Bu sayfa anahtarsiz acildi').waitFor();
      await page.getByText('gui_url').first().waitFor();
      assert.equal(await page.getByText('Henuz klasor yok').count(), 0);
    } finally {
      await page.close();
    }
  }
  {
    const { page } = await openPage(a, `${a.origin}/#token=not-the-token`);
    try {
      await page.getByText('Bu sayfa anahtarsiz acildi').waitFor();
    } finally {
      await page.close();
    }
  }

  const { page } = await openPage(a);
  try {
    await page.getByText('Henuz klasor yok').waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    // a program that is there but answers nothing (stopped by a signal) is told
    // as well, and the banner goes once it answers again
    a.proc.kill('SIGSTOP');
    await page.locator('.banner-down').waitFor({ timeout: 25000 });
    a.proc.kill('SIGCONT');
    await page.locator('.banner-down').waitFor({ state: 'detached', timeout: 20000 });
    const { code } = await a.stop();
    assert.equal(code, 0);
    const stoppedAt = Date.now();
    await page.getByText('Velkaris yanit vermiyor', { exact: false }).first().waitFor({ timeout: 5000 });
    assert.ok(Date.now() - stoppedAt < 5000);
    // nothing of the last state is offered as live
    await page.locator('.main.stale').waitFor();
    assert.equal(await page.locator('.main.stale').count(), 1);
    assert.equal(await page.getByText('Son senkronizasyon').count(), 0);
    await page.screenshot({ path: join(shots, 'journey-stopped.png') });
  } finally {
    await page.close();
  }
});

test('a settings file that could not be read is shown with its reason', { timeout: 90000 }, async () => {
  const a = await start('bozuk', { config: '{"listen_port": 43483, "device_name": "bozuk", "sync_folders": [' });
  const { page, errors } = await openPage(a);
  try {
    const banner = page.locator('.banner-config');
    // with its settings lost the program has no language but the environment's
    await banner.getByText('The settings file could not be read').waitFor();
    await banner.getByText(join(a.data, 'config.json.broken')).waitFor();
    const reason = (await a.call('GetConfigProblem')).reason;
    assert.ok(reason.length > 0);
    await banner.getByText(reason).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
  await a.stop();
});

test('keyboard only: add a folder, open it, move between tabs, rename it, remove it', { timeout: 120000 }, async () => {
  const a = await start('klavye', { listenPort: 43484 });
  const d = join(root, 'klavye-dir');
  mkdirSync(d);
  settled(join(d, 'bir.txt'), '1');
  const { page, errors } = await openPage(a);
  const key = (k) => page.keyboard.press(k);
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return { tag: el?.tagName, text: el?.textContent?.trim() ?? '', name: el?.getAttribute('name') ?? '',
      role: el?.getAttribute('role') ?? '', label: el?.getAttribute('aria-label') ?? '' };
  });
  const tabTo = async (want, max = 30) => {
    for (let i = 0; i < max; i++) {
      if (want(await focused())) return;
      await key('Tab');
    }
    assert.fail(`focus never reached the wanted element; last: ${JSON.stringify(await focused())}`);
  };
  try {
    await page.getByText('Henuz klasor yok').waitFor();
    await tabTo((f) => f.text.endsWith('Ekle') && f.tag === 'BUTTON');
    await key('Enter');
    await page.getByRole('menu').waitFor();
    // the menu takes the focus; Escape closes it and gives it back
    await key('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await eventually(async () => assert.match((await focused()).text, /Ekle$/));
    await key('Enter');
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'menuitem');
    await key('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await eventually(async () => assert.equal((await focused()).name, 'name', 'the dialog takes the focus'));
    // Escape closes the dialog
    await key('Escape');
    await dialog.waitFor({ state: 'detached' });
    await key('Enter');
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'menuitem');
    await key('Enter');
    await dialog.waitFor();
    await page.keyboard.type('Klavye');
    await key('Tab');
    await page.keyboard.type(d);
    // the focus stays inside the dialog however far it goes
    for (let i = 0; i < 12; i++) {
      await key('Tab');
      assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role=dialog]')), 'focus left the dialog');
    }
    await tabTo((f) => f.text === 'Ekle' && f.tag === 'BUTTON');
    await key('Enter');
    await dialog.waitFor({ state: 'detached' });
    await rowOf(page, 'Klavye').waitFor();

    await tabTo((f) => f.tag === 'BUTTON' && f.text === 'Klavye');
    await key('Enter');
    await page.getByText(d, { exact: true }).waitFor();
    // the detail puts the focus on its back button
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Geri');

    await tabTo((f) => f.role === 'tab');
    await page.getByRole('tab', { name: /Dosyalar/, selected: true }).waitFor();
    await key('ArrowRight');
    await page.getByRole('tab', { name: /Esler/, selected: true }).waitFor();
    await page.getByText('Yeni esleri otomatik kabul et').waitFor();
    await eventually(async () => assert.match((await focused()).text, /Esler/));
    await key('End');
    await page.getByText('Paylasim Anahtari').waitFor();
    await key('Home');
    await page.locator('.file-row', { hasText: 'bir.txt' }).waitFor();

    await tabTo((f) => f.text === 'Yeniden adlandir');
    await key('Space');
    await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'label');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Klavye 2');
    await key('Enter');
    await page.getByRole('heading', { name: 'Klavye 2' }).waitFor();
    await eventually(async () => assert.equal((await a.call('GetFolders'))[0].label, 'Klavye 2'));

    await tabTo((f) => f.label === 'Geri');
    await key('Enter');
    await rowOf(page, 'Klavye 2').waitFor();
    // joining by key: the menu's arrows pass over the entry that is not offered yet
    const joined = join(root, 'klavye-katilim');
    await tabTo((f) => f.text.endsWith('Ekle') && f.tag === 'BUTTON');
    await key('Enter');
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'menuitem');
    await key('ArrowDown');
    await eventually(async () => assert.match((await focused()).text, /Anahtar veya Link Gir/));
    await key('Enter');
    await dialog.getByText('Klasore Katil').first().waitFor();
    await eventually(async () => assert.equal((await focused()).name, 'key'));
    await page.keyboard.type('c0ffee00c0ffee00c0ffee00c0ffee00');
    await key('Tab');
    await page.keyboard.type('Ortak');
    await key('Tab');
    await page.keyboard.type(joined);
    await key('Enter');
    await dialog.waitFor({ state: 'detached' });
    await rowOf(page, 'Ortak').waitFor();
    assert.ok(existsSync(joined), 'joining made the directory');

    await tabTo((f) => f.label === 'Kaldir');
    await key('Enter');
    const ask = page.getByRole('alertdialog');
    await ask.getByText('Dosyalar diskte oldugu gibi kalir').waitFor();
    await eventually(async () => assert.equal((await focused()).text, 'Vazgec', 'asking starts on the safe answer'));
    await key('Tab');
    await key('Enter');
    await ask.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelectorAll('.folder-row').length === 1);
    assert.equal(await rowOf(page, 'Klavye 2').count(), 0, 'the first Kaldir is the first row');
    assert.ok(existsSync(join(d, 'bir.txt')), 'the files stay on disk');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
  await a.stop();
});

test('in English no Turkish text is left on screen', { timeout: 120000 }, async () => {
  const a = await start('english', { listenPort: 43485, config: { language: 'en' } });
  const d = join(root, 'english-dir');
  mkdirSync(d);
  settled(join(d, 'notes.txt'), 'n');
  settled(join(d, 'plan.sync-conflict-20240131-154502-ABCDEFGH.txt'), 'x');
  const id = await a.call('AddFolder', 'Documents', d, false);
  const ro = join(root, 'english-ro');
  mkdirSync(ro);
  await a.call('AddFolder', 'Shelf', ro, true);
  const paused = join(root, 'english-paused');
  mkdirSync(paused);
  await a.call('SetFolderPaused', await a.call('AddFolder', 'Archive', paused, false), true);

  const { page, errors } = await openPage(a);
  // Turkish letters, and words of the Turkish texts written without them
  const turkish = /[çğıİöşüÇĞÖŞÜ]|\b(Guncel|klasor|Klasor|dosya|Esler|Paylas|bagli|baglanti|Ekle|Ayarlar|Cihaz|Duraklat|sorun|cakisma|Henuz|Taraniyor|Sec|Vazgec|Katil|Onay|Kaldir|Geri|kopyala|Son)\b/;
  const check = async (where) => {
    const text = await page.evaluate(() => {
      const parts = [document.body.innerText];
      for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
        parts.push(el.getAttribute('title') ?? '', el.getAttribute('aria-label') ?? '', el.getAttribute('placeholder') ?? '');
      }
      return parts.join('\n');
    });
    const hit = turkish.exec(text);
    assert.equal(hit, null, `${where}: Turkish text "${hit?.[0]}" in:\n${text}`);
  };
  try {
    await rowOf(page, 'Documents').waitFor();
    await rowOf(page, 'Documents').getByText('1 conflict').waitFor();
    await rowOf(page, 'Archive').getByText('Paused', { exact: true }).waitFor();
    await page.locator('html[lang=en]').waitFor({ state: 'attached' });
    await check('folder list');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByText('Standard Folder').waitFor();
    await check('add menu');
    await page.getByText('Standard Folder').click();
    await page.getByRole('dialog').waitFor();
    await page.getByRole('button', { name: 'Choose' }).click();
    // the bridge has no folder picker and says so; its words come after ours
    await page.getByText('The program answered: ').waitFor();
    await page.locator('.field-note').evaluate((el) => el.remove());
    await check('add dialog');
    await page.keyboard.press('Escape');
    await rowOf(page, 'Documents').getByRole('button', { name: 'Documents', exact: true }).click();
    await page.locator('.file-row', { hasText: 'notes.txt' }).waitFor();
    await check('files tab');
    for (const tab of [/Devices/, /Versions/, /Activity/, /Share/]) {
      await page.getByRole('tab', { name: tab }).click();
      await page.getByRole('tab', { name: tab, selected: true }).waitFor();
      await page.locator('.tab-body').waitFor();
      await check(`tab ${tab}`);
    }
    // what changed, where and by whom, with the log beside it
    await page.getByRole('button', { name: 'Activity' }).click();
    const change = page.locator('.change-row', { hasText: 'Documents/notes.txt' });
    await change.getByText('created').waitFor();
    await change.getByText('english').waitFor();
    await page.getByText('Open the log file').waitFor();
    await check('activity');
    await page.getByRole('button', { name: 'Devices' }).click();
    await page.getByText('No known devices yet', { exact: false }).waitFor();
    await check('devices');
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByText('Network', { exact: true }).waitFor();
    // the one Turkish word that belongs here: the language's own name
    await page.getByRole('radio', { name: 'Türkçe' }).evaluate((el) => el.remove());
    await check('settings');
    await page.screenshot({ path: join(shots, 'journey-english.png') });
    await eventually(async () => assert.ok((await a.call('GetFolderSummaries')).some((s) => s.id === id && s.conflicts === 1)));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
  await a.stop();
});

// Both devices change the same file while apart. When they meet, every device
// keeps the same winner and the loser's bytes survive as a conflict copy on the
// device that made them (which side loses depends on whether that device's scan
// or its pull comes first, so the test finds out). That device's page names
// both versions with their device, time and size; keeping its own copy there
// ends with those bytes on both devices and the other version kept among the
// versions on both.
test('a conflict made on two devices apart, shown on the page and resolved there, alike on both', { timeout: 240000 }, async () => {
  const id = 'c0ffee00c0ffee00c0ffee00c0ffee00';
  const dirs = { masa: join(root, 'ortak-masa'), laptop: join(root, 'ortak-laptop') };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  settled(join(dirs.masa, 'plan.txt'), 'ilk surum\n');
  const opts = (name, port) => ({
    listenPort: port,
    config: { sync_folders: [{ id, label: 'Ortak', path: dirs[name], read_only: false, paused: false, auto_accept_peers: true }] },
  });
  const devs = { masa: await start('masa', opts('masa', 43486)), laptop: await start('laptop', opts('laptop', 43487)) };
  const meet = async () => devs.laptop.call('ConnectToPeer', await devs.masa.call('GetNodeAddr'));
  const onDisk = (name, rel = 'plan.txt') => readOr(join(dirs[name], rel), null);
  await meet();
  await waitUntil(() => onDisk('laptop') === 'ilk surum\n', 90000, 'the file on the second device');

  // Apart: the laptop is stopped while each side changes the file.
  await devs.laptop.stop();
  const texts = { masa: 'masadaki degisiklik\n', laptop: 'laptoptaki daha uzun degisiklik\n' };
  writeFileSync(join(dirs.masa, 'plan.txt'), texts.masa);
  const past = (s) => new Date(Date.now() - s * 1000);
  utimesSync(join(dirs.masa, 'plan.txt'), past(300), past(300));
  await eventually(async () => {
    const f = (await devs.masa.call('GetFolderFiles', id)).find((x) => x.path === 'plan.txt');
    assert.equal(f?.size, texts.masa.length, 'the change recorded on the first device');
  }, 30000);
  writeFileSync(join(dirs.laptop, 'plan.txt'), texts.laptop);
  utimesSync(join(dirs.laptop, 'plan.txt'), past(120), past(120));
  // what tells that a start is over must come from the new one
  rmSync(join(devs.laptop.data, 'gui_url'));
  renameSync(join(devs.laptop.data, 'velkaris.log'), join(devs.laptop.data, 'velkaris.log.1'));
  devs.laptop = await start('laptop', opts('laptop', 43487));
  await meet();

  // They meet: one winner on both disks, the other version a copy beside it.
  let loser;
  await eventually(async () => {
    const held = [];
    for (const name of ['masa', 'laptop']) {
      if ((await devs[name].call('GetConflicts', id) ?? []).length) held.push(name);
    }
    assert.equal(held.length, 1, `conflict copies on ${held.join(', ') || 'no device'}`);
    assert.equal(onDisk('masa'), onDisk('laptop'), 'the same winner on both devices');
    loser = held[0];
  }, 120000);
  const winner = loser === 'masa' ? 'laptop' : 'masa';
  assert.equal(onDisk(winner), texts[winner]);

  const pages = {};
  try {
    for (const name of ['masa', 'laptop']) {
      pages[name] = await openPage(devs[name]);
      await rowOf(pages[name].page, 'Ortak').getByRole('button', { name: 'Ortak', exact: true }).click();
    }
    // The device that made the losing change lists it with both versions.
    const lp = pages[loser].page;
    const item = lp.locator('.conflict-item', { hasText: 'plan.txt' });
    await item.waitFor();
    const side = (title) => item.locator('.conflict-side', { hasText: title });
    const line = new RegExp(`^(.+) · (\\d\\d[./-]\\d\\d[./-]\\d{4}|\\d{4}-\\d\\d-\\d\\d)[ ,]+\\d\\d:\\d\\d(:\\d\\d)? · (\\d+ B)$`);
    await eventually(async () => {
      const original = (await side('Klasordeki surum').locator('.small').nth(1).textContent()).match(line);
      const copy = (await side('Cakisma kopyasi').locator('.small').nth(1).textContent()).match(line);
      assert.ok(original && copy, 'device · time · size on each side');
      assert.equal(original[1], winner);
      assert.equal(original[4], `${texts[winner].length} B`);
      assert.equal(copy[1], loser);
      assert.equal(copy[4], `${texts[loser].length} B`);
    });
    await lp.locator('.conflict-panel').getByText('1 cakisma').waitFor();
    await lp.screenshot({ path: join(shots, 'journey-conflict-two-devices.png') });
    // The other device holds the winning version and no copy of its own.
    const wp = pages[winner].page;
    await wp.locator('.file-row', { hasText: 'plan.txt' }).getByText(`${texts[winner].length} B`).waitFor();
    assert.equal(await wp.locator('.conflict-panel').count(), 0);

    // Keeping its own version on the device that made it.
    await item.getByRole('button', { name: 'Kopyayi tut' }).click();
    await lp.locator('.conflict-panel').waitFor({ state: 'detached' });
    await eventually(() => {
      for (const name of ['masa', 'laptop']) {
        assert.equal(onDisk(name), texts[loser], `${name} holds the version kept`);
        assert.deepEqual(readdirSync(dirs[name]).filter((n) => n.includes('.sync-conflict-')), [], `${name}: a copy left`);
        const versions = join(dirs[name], '.velkaris-versions');
        const kept = existsSync(versions) ? readdirSync(versions).map((n) => readFileSync(join(versions, n), 'utf8')) : [];
        assert.ok(kept.includes(texts[winner]), `${name} keeps the other version among its versions`);
      }
    }, 90000);
    for (const name of ['masa', 'laptop']) {
      await pages[name].page.locator('.file-row', { hasText: 'plan.txt' }).getByText(`${texts[loser].length} B`).waitFor();
      assert.equal(await pages[name].page.locator('.conflict-panel').count(), 0, `${name} still shows a conflict`);
      assert.deepEqual(pages[name].errors, []);
    }
  } finally {
    for (const p of Object.values(pages)) await p.page.close();
  }
  await devs.laptop.stop();
  await devs.masa.stop();
});
