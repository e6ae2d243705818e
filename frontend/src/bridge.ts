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
let events: EventSource | null = null;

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
    const stored = sessionStorage.getItem(tokenKey);
    if (stored) return stored;
  } catch {
    // fall through to the cookie
  }
  const c = /(?:^|;\s*)velkaris_token=([^;]*)/.exec(document.cookie);
  return c ? decodeURIComponent(c[1]) : '';
}

async function httpCall(method: string, args: unknown[]): Promise<unknown> {
  const res = await fetch('/api/call', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Velkaris-Token': token },
    body: JSON.stringify({ method, args }),
    credentials: 'same-origin',
    cache: 'no-store',
  });
  let body: { ok?: boolean; value?: unknown; error?: string } | null = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (!res.ok || !body) {
    throw new Error(body?.error || `HTTP ${res.status}`);
  }
  if (!body.ok) throw errorOf(body.error ?? 'error');
  return body.value ?? null;
}

function openEvents() {
  if (events || typeof EventSource === 'undefined') return;
  events = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
  for (const name of listeners.keys()) watchEvent(name);
}

const watched = new Set<string>();

function watchEvent(name: string) {
  if (!events || watched.has(name)) return;
  watched.add(name);
  events.addEventListener(name, (ev) => {
    let data: unknown[] = [];
    try {
      const parsed = JSON.parse((ev as MessageEvent).data);
      data = Array.isArray(parsed) ? parsed : [parsed];
    } catch {
      data = [];
    }
    dispatch(name, data);
  });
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
    openEvents();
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
  if (kind === 'http') watchEvent(name);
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
