import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

// A flag that is on for a while after flash() and then turns itself off.
export function useFlash(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const flash = () => {
    if (timer.current) clearTimeout(timer.current);
    setOn(true);
    timer.current = setTimeout(() => setOn(false), ms);
  };
  return [on, flash];
}

// Re-renders every interval so relative times move on between refreshes.
export function useNow(intervalMs: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const h = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(h);
  }, [intervalMs]);
  return now;
}

const focusable =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A modal's focus: moved into it on open, kept inside it by Tab and Shift+Tab,
// Escape calls onEscape, and the element focused before gets it back on close.
export function useModal<T extends HTMLElement>(onEscape: () => void) {
  const ref = useRef<T>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const box = ref.current;
    if (box) {
      const first = box.querySelector<HTMLElement>('[data-autofocus]') ?? box.querySelector<HTMLElement>(focusable);
      first?.focus();
    }
    const onKey = (ev: KeyboardEvent) => {
      const el = ref.current;
      if (!el) return;
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        escape.current();
        return;
      }
      if (ev.key !== 'Tab') return;
      const items = Array.from(el.querySelectorAll<HTMLElement>(focusable)).filter((x) => x.offsetParent !== null);
      if (!items.length) return;
      const first = items[0];
      const last = items[items.length - 1];
      const inside = el.contains(document.activeElement);
      if (ev.shiftKey && (document.activeElement === first || !inside)) {
        ev.preventDefault();
        last.focus();
      } else if (!ev.shiftKey && (document.activeElement === last || !inside)) {
        ev.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (before && document.contains(before)) before.focus();
    };
  }, []);
  return ref;
}

// Arrow keys, Home and End move between a tab list's tabs and choose them.
export function tabKeys<K extends string>(keys: K[], current: K, choose: (k: K) => void) {
  return (ev: KeyboardEvent) => {
    const i = keys.indexOf(current);
    let next = -1;
    if (ev.key === 'ArrowRight') next = (i + 1) % keys.length;
    else if (ev.key === 'ArrowLeft') next = (i - 1 + keys.length) % keys.length;
    else if (ev.key === 'Home') next = 0;
    else if (ev.key === 'End') next = keys.length - 1;
    if (next < 0) return;
    ev.preventDefault();
    choose(keys[next]);
    const list = (ev.currentTarget as HTMLElement | null);
    requestAnimationFrame(() => list?.querySelector<HTMLElement>(`[data-tab="${keys[next]}"]`)?.focus());
  };
}
