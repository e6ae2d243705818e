// How quickly the page shows a large folder's Files tab and answers a key press
// in its search box, against the same figures for a small folder in the same
// run. Reports, asserts nothing.
//
//   scripts/netns.sh node bench/page/files_bench.mjs [files=100000] [keys=20]
//
// The page is the built one (frontend/dist, or VELKARIS_PAGE_DIST), served by
// the tests' stand-in for the program on 127.0.0.1, in Debian's chromium.
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import { sampleState, startFakeProgram } from '../../frontend/test/browser/fake-program.mjs';

const here = new URL('.', import.meta.url).pathname;
// the browser driver lives with the page's own packages
const { chromium } = createRequire(resolve(here, '../../frontend/package.json'))('playwright-core');
const dist = resolve(process.env.VELKARIS_PAGE_DIST ?? join(here, '../../frontend/dist'));
const files = Number(process.argv[2] ?? 100000);
const keys = Number(process.argv[3] ?? 20);
const baselineFiles = 1000;
const folderId = '0123456789abcdef0123456789abcdef';

if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no built page in ${dist}`);
  process.exit(2);
}

function listOf(n, nowS) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const dir = `klasor-${String(i % 500).padStart(3, '0')}`;
    out.push({ path: `${dir}/dosya-${String(i).padStart(6, '0')}.txt`, name: `dosya-${i}.txt`, size: 1000 + (i % 7919),
      mod_time: nowS - (i % 86400), is_dir: false });
  }
  for (let d = 0; d < Math.min(500, n); d++) {
    out.push({ path: `klasor-${String(d).padStart(3, '0')}`, name: 'k', size: 0, mod_time: 0, is_dir: true });
  }
  return out.sort((a, b) => (a.path < b.path ? -1 : 1));
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * 0.95))] : NaN;
};

async function measure(browser, n) {
  const nowS = Math.floor(Date.now() / 1000);
  const state = sampleState(nowS);
  state.files[folderId] = listOf(n, nowS);
  state.folders[0].file_count = n;
  const program = await startFakeProgram({ dist, token: 'bench', state });
  const page = await browser.newPage();
  try {
    await page.goto(program.url);
    await page.getByText('Belgeler', { exact: true }).waitFor({ timeout: 60000 });
    const t0 = Date.now();
    await page.getByRole('button', { name: 'Belgeler', exact: true }).click();
    await page.locator('.file-scroll .file-row').first().waitFor({ timeout: 120000 });
    const openMs = Date.now() - t0;
    const rendered = await page.locator('.file-row').count();

    // Each key press: from the key's event to the second frame after it, by
    // which the filtered list has been drawn.
    await page.evaluate(() => {
      window.__lat = [];
      document.querySelector('.files-search').addEventListener('keydown', (ev) => {
        const at = ev.timeStamp;
        requestAnimationFrame(() => requestAnimationFrame(() => window.__lat.push(performance.now() - at)));
      });
    });
    await page.locator('.files-search').focus();
    const query = 'dosya-0123';
    for (let i = 0; i < keys; i++) {
      const k = i % (query.length + 1) === query.length ? 'Backspace' : query[i % (query.length + 1)];
      await page.keyboard.press(k);
      await page.waitForFunction((c) => window.__lat.length >= c, i + 1, { timeout: 60000 });
    }
    // the 1 s clock ticking while nothing else happens: frames it costs
    const idle = await page.evaluate(() => new Promise((done) => {
      let long = 0;
      const obs = new PerformanceObserver((l) => { long += l.getEntries().length; });
      try { obs.observe({ type: 'longtask', buffered: false }); } catch { /* not offered */ }
      setTimeout(() => { obs.disconnect(); done(long); }, 3000);
    }));
    const lat = await page.evaluate(() => window.__lat);
    return { n, openMs, rendered, keyMedian: median(lat), keyP95: p95(lat), keyMax: Math.max(...lat), idleLongTasks: idle };
  } finally {
    await page.close();
    await program.close();
  }
}

const profile = mkdtempSync(join(tmpdir(), 'velkaris-page-bench-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: process.getuid?.() !== 0,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  viewport: { width: 1100, height: 720 },
  locale: 'tr-TR',
});
try {
  const base = await measure(browser, baselineFiles);
  const big = await measure(browser, files);
  const row = (r) => `${String(r.n).padStart(7)} files: Files tab shown in ${r.openMs} ms (${r.rendered} rows in the page); ` +
    `key press to drawn list median ${r.keyMedian.toFixed(1)} ms, p95 ${r.keyP95.toFixed(1)} ms, max ${r.keyMax.toFixed(1)} ms; ` +
    `long tasks in 3 s idle: ${r.idleLongTasks}`;
  console.log(row(base));
  console.log(row(big));
  console.log(`ratio ${files}/${baselineFiles}: open ${(big.openMs / base.openMs).toFixed(2)}, ` +
    `key median ${(big.keyMedian / base.keyMedian).toFixed(2)}, key p95 ${(big.keyP95 / base.keyP95).toFixed(2)}`);
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
