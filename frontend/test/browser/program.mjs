// Real headless programs for the page's journeys: each with its own home,
// listen port and bridge on 127.0.0.1, all inside the test's private network
// namespace; and the browser that drives their pages.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const here = new URL('.', import.meta.url).pathname;
export const binary = process.env.VELKARIS_BINARY ?? resolve(here, '../../../build/velkaris');
export const shots = resolve(process.env.VELKARIS_PAGE_SHOTS ?? join(here, '../../test-output'));
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

export async function waitUntil(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Retries a check that reads the page or the program until it holds: what an
// action or a refresh changes lands a moment later, later still on a busy
// machine. The last failure is the one reported.
export async function eventually(check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() >= end) throw err;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function readOr(path, fallback = '') {
  try { return readFileSync(path, 'utf8'); } catch { return fallback; }
}

export async function launchBrowser(profile, { locale = 'tr-TR' } = {}) {
  // Loaded here so that scripts driving only the programs need no browser.
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run'],
    viewport: { width: 1100, height: 720 },
    colorScheme: 'light',
    locale,
  });
  browser.setDefaultTimeout(15000);
  return browser;
}

// Starts one program on `home` with `config` (an object, or raw text written as
// it is); resolves once its bridge is up and its start-up is done.
export async function startProgram(root, name, { config, listenPort }) {
  const home = join(root, name);
  const data = join(home, '.velkaris');
  mkdirSync(data, { recursive: true });
  const text = typeof config === 'string' ? config
    : JSON.stringify({ device_name: name, listen_port: listenPort, language: 'tr', ...config });
  writeFileSync(join(data, 'config.json'), text);
  const out = [];
  const proc = spawn(binary, [], {
    env: { ...process.env, HOME: home, VELKARIS_HEADLESS: '1', VELKARIS_GUI_ADDR: '127.0.0.1:0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.on('data', (d) => out.push(d));
  proc.stderr.on('data', (d) => out.push(d));
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  const dev = {
    name, home, data, proc, exited,
    log: () => readOr(join(data, 'velkaris.log')),
    output: () => Buffer.concat(out).toString(),
  };
  await waitUntil(() => readOr(join(data, 'gui_url')) !== '', 20000, `${name}'s bridge`);
  await waitUntil(() => dev.log().includes('Velkaris started. Device ID: '), 20000, `${name}'s start-up`);
  // "http://127.0.0.1:PORT/#token=TOKEN"
  dev.url = readOr(join(data, 'gui_url')).trim();
  const u = new URL(dev.url);
  dev.origin = u.origin;
  dev.token = new URLSearchParams(u.hash.slice(1)).get('token');
  dev.tryCall = async (method, ...args) => {
    const res = await fetch(`${dev.origin}/api/call/${method}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${dev.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    return res.json();
  };
  dev.call = async (method, ...args) => {
    const body = await dev.tryCall(method, ...args);
    assert.ok(!body.error, `${name} ${method}: ${body.error}`);
    return body.result;
  };
  dev.stop = async () => {
    if (dev.proc.exitCode !== null || dev.proc.signalCode !== null) return dev.exited;
    await dev.call('QuitApp').catch(() => {});
    const t = setTimeout(() => dev.proc.kill('SIGKILL'), 20000);
    const r = await dev.exited;
    clearTimeout(t);
    return r;
  };
  return dev;
}
