// The one place that knows how the page reaches the program: the desktop window's
// script message handler, or the headless bridge over HTTP on loopback.

type Listener = (...data: unknown[]) => void;

interface MessageHandler {
  postMessage(message: string): void;
}

interface Pending {
  resolve(value: unknown): void;
  reject(err: Error): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { velkaris?: MessageHandler } };
    __velkarisReply?: (id: number, ok: boolean, value: unknown) => void;
    __velkarisEmit?: (name: string, ...data: unknown[]) => void;
  }
}

export type BridgeKind = 'desktop' | 'http';

// Whether the program answers: "down" once a call or the event stream cannot
// reach it, "noToken" when it refuses the page for want of its token.
export type LinkState = 'ok' | 'down' | 'noToken';

let link: LinkState = 'ok';
const linkListeners = new Set<(s: LinkState) => void>();

function setLink(s: LinkState) {
  if (link === s) return;
  link = s;
  for (const fn of Array.from(linkListeners)) fn(s);
}

export function linkState(): LinkState {
  return link;
}

export function onLink(fn: (s: LinkState) => void): () => void {
  linkListeners.add(fn);
  return () => {
    linkListeners.delete(fn);
  };
}

const listeners = new Map<string, Set<Listener>>();

function dispatch(name: string, data: unknown[]) {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of Array.from(set)) {
    try {
      fn(...data);
    } catch (err) {
      console.error(err);
    }
  }
}

function errorOf(value: unknown): Error {
  if (value instanceof Error) return value;
  return new Error(typeof value === 'string' ? value : JSON.stringify(value));
}

// --- desktop window ---

let nextId = 1;
const pending = new Map<number, Pending>();

function desktopHandler(): MessageHandler | undefined {
  return typeof window !== 'undefined' ? window.webkit?.messageHandlers?.velkaris : undefined;
}

function installDesktopHooks() {
  window.__velkarisReply = (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(errorOf(value));
  };
  window.__velkarisEmit = (name, ...data) => dispatch(name, data);
}

function desktopCall(handler: MessageHandler, method: string, args: unknown[]): Promise<unknown> {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      handler.postMessage(JSON.stringify({ id, method, args }));
    } catch (err) {
      pending.delete(id);
      reject(errorOf(err));
    }
  });
}

// --- headless bridge ---

const tokenKey = 'velkaris-token';
let token = '';
let streaming = false;

function readToken(): string {
  const m = /(?:^#|&)token=([^&]*)/.exec(window.location.hash);
  if (m) {
    const t = decodeURIComponent(m[1]);
    try {
      sessionStorage.setItem(tokenKey, t);
    } catch {
      // storage may be off; the fragment stays in the address for reloads
    }
    return t;
  }
  try {
    return sessionStorage.getItem(tokenKey) ?? '';
  } catch {
    return '';
  }
}

function authHeaders(): Record<string, string> {
  return { Authorization: `Bearer ${token}` };
}

// A read that takes this long means a program that no longer answers, even if its
// socket is still open (stopped, or stuck); actions such as a scan may take longer.
const silentMs = 15000;

async function httpCall(method: string, args: unknown[]): Promise<unknown> {
  let res: Response;
  const watch = method.startsWith('Get') ? setTimeout(() => setLink('down'), silentMs) : null;
  try {
    res = await fetch(`/api/call/${encodeURIComponent(method)}`, {
      method: 'POST',
      headers: { ...authHeaders(), 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      credentials: 'omit',
      cache: 'no-store',
    });
  } catch (err) {
    setLink('down');
    throw errorOf(err);
  } finally {
    if (watch) clearTimeout(watch);
  }
  // any answer at all means the program is there
  setLink(res.status === 401 ? 'noToken' : 'ok');
  let body: { result?: unknown; error?: string } | null = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (!res.ok || !body) throw new Error(body?.error || `HTTP ${res.status}`);
  if (typeof body.error === 'string') throw new Error(body.error);
  return body.result ?? null;
}

// Every complete "data:" line of the stream is one event {"name", "data"}.
function takeEvents(buffer: string): string {
  let nl = buffer.indexOf('\n');
  while (nl >= 0) {
    const line = buffer.slice(0, nl).replace(/\r$/, '');
    buffer = buffer.slice(nl + 1);
    if (line.startsWith('data:')) {
      try {
        const ev = JSON.parse(line.slice(5).trim());
        if (ev && typeof ev.name === 'string') dispatch(ev.name, Array.isArray(ev.data) ? ev.data : []);
      } catch {
        // a line that is not an event is skipped
      }
    }
    nl = buffer.indexOf('\n');
  }
  return buffer;
}

// EventSource cannot send the token header, so the stream is read with fetch;
// after a drop it reconnects, waiting a little longer each time up to 10 s.
async function readEvents() {
  let delay = 500;
  for (;;) {
    try {
      const res = await fetch('/api/events', { headers: authHeaders(), credentials: 'omit', cache: 'no-store' });
      if (res.status === 401) setLink('noToken');
      if (res.ok && res.body) {
        delay = 500;
        setLink('ok');
        // what happened while the stream was away is read again
        dispatch('bridge:reconnected', []);
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer = takeEvents(buffer + decoder.decode(value, { stream: true }));
        }
      }
    } catch {
      // the program went away or restarted: try again below
    }
    if (link !== 'noToken') setLink('down');
    await new Promise((r) => setTimeout(r, delay));
    delay = Math.min(delay * 2, 10000);
  }
}

function openEvents() {
  if (streaming || typeof fetch === 'undefined') return;
  streaming = true;
  void readEvents();
}

// --- the page's side ---

let kind: BridgeKind = 'http';

export function initBridge(): BridgeKind {
  if (desktopHandler()) {
    kind = 'desktop';
    installDesktopHooks();
  } else {
    kind = 'http';
    token = readToken();
    // a corrected address differs only after "#": start again with its token
    window.addEventListener('hashchange', () => {
      if (/(?:^#|&)token=/.test(window.location.hash)) window.location.reload();
    });
    if (token === '') setLink('noToken');
    else openEvents();
  }
  return kind;
}

export function bridgeKind(): BridgeKind {
  return kind;
}

export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  const handler = desktopHandler();
  if (kind === 'desktop' && handler) return desktopCall(handler, method, args) as Promise<T>;
  return httpCall(method, args) as Promise<T>;
}

// Subscribes to a program event; the returned function ends the subscription.
export function on(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(fn);
  return () => {
    set?.delete(fn);
  };
}

// Window operations exist only in the desktop window.
export function windowOp(op: 'minimise' | 'toggleMaximise' | 'hide' | 'startDrag', ...args: unknown[]) {
  if (kind !== 'desktop') return;
  call(`window:${op}`, ...args).catch(() => {});
}

export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // a non-secure origin or a refused permission: fall back below
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    area.remove();
  }
}
