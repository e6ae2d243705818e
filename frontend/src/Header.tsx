import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { windowOp } from './bridge';
import type { View } from './App';
import { useT } from './lang';
import { IconDevices, IconFolder, IconKey, IconLock, IconMaximise, IconMinimise, IconPlus, IconSettings, IconSync, IconX } from './icons';

interface Props {
  platform: string;
  windowButtons: boolean;
  view: View;
  waiting: number;
  onView(v: View): void;
  onAdd(): void;
  onJoin(): void;
}

// The header is the title bar of a frameless window: a press on its empty parts
// moves the window, a double press toggles maximise.
function isDragTarget(el: EventTarget | null): boolean {
  let node = el as HTMLElement | null;
  while (node) {
    if (node.dataset?.drag === 'no') return false;
    if (node.dataset?.drag === 'yes') return true;
    node = node.parentElement;
  }
  return false;
}

export function Header({ platform, windowButtons, view, waiting, onView, onAdd, onJoin }: Props) {
  const tr = useT();
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);

  // before the menu is painted, so no key press finds it deaf
  useLayoutEffect(() => {
    if (!menuOpen) return;
    const close = (ev: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(ev.target as Node)) setMenuOpen(false);
    };
    // Escape closes the menu and gives the focus back to its button; arrows move
    // between its entries.
    const keys = (ev: KeyboardEvent) => {
      const items = Array.from(menuRef.current?.querySelectorAll<HTMLElement>('[role=menuitem]:not([disabled])') ?? []);
      if (ev.key === 'Escape') {
        ev.preventDefault();
        setMenuOpen(false);
        buttonRef.current?.focus();
      } else if ((ev.key === 'ArrowDown' || ev.key === 'ArrowUp') && items.length) {
        ev.preventDefault();
        const i = items.indexOf(document.activeElement as HTMLElement);
        const next = ev.key === 'ArrowDown' ? (i + 1) % items.length : (i - 1 + items.length) % items.length;
        items[next].focus();
      } else if (ev.key === 'Tab') {
        setMenuOpen(false);
      }
    };
    document.addEventListener('mousedown', close);
    document.addEventListener('keydown', keys);
    requestAnimationFrame(() => menuRef.current?.querySelector<HTMLElement>('[role=menuitem]:not([disabled])')?.focus());
    return () => {
      document.removeEventListener('mousedown', close);
      document.removeEventListener('keydown', keys);
    };
  }, [menuOpen]);

  const onMouseDown = (ev: MouseEvent) => {
    if (ev.button !== 0 || !isDragTarget(ev.target)) return;
    if (ev.detail >= 2) windowOp('toggleMaximise');
    else windowOp('startDrag', ev.button, ev.screenX, ev.screenY);
  };

  const indent = platform === 'darwin' ? 78 : 16;

  return (
    <header class="header" data-drag="yes" style={{ '--velkaris-draggable': 'drag' }} onMouseDown={onMouseDown}>
      <div class="header-left" style={{ paddingLeft: `${indent}px` }}>
        <div class="add-menu-wrap" ref={menuRef} data-drag="no">
          <button class="btn btn-primary btn-small" title={tr('addTip')} ref={buttonRef} aria-haspopup="menu"
            aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
            <IconPlus size={14} /> {tr('add')}
          </button>
          {menuOpen && (
            <div class="add-menu" role="menu">
              <button class="menu-item" role="menuitem" onClick={() => { setMenuOpen(false); buttonRef.current?.focus(); onAdd(); }}>
                <IconFolder size={18} />
                <span class="menu-text">
                  <span class="menu-title">{tr('menuStandard')}</span>
                  <span class="menu-desc">{tr('menuStandardDesc')}</span>
                </span>
              </button>
              <button class="menu-item" role="menuitem" disabled aria-disabled="true">
                <IconLock size={18} />
                <span class="menu-text">
                  <span class="menu-title">{tr('menuEncrypted')} <span class="badge">{tr('soon')}</span></span>
                  <span class="menu-desc">{tr('menuEncryptedDesc')}</span>
                </span>
              </button>
              <div class="menu-divider" />
              <button class="menu-item" role="menuitem" onClick={() => { setMenuOpen(false); buttonRef.current?.focus(); onJoin(); }}>
                <IconKey size={18} />
                <span class="menu-text">
                  <span class="menu-title">{tr('menuJoin')}</span>
                  <span class="menu-desc">{tr('menuJoinDesc')}</span>
                </span>
              </button>
            </div>
          )}
        </div>
      </div>
      <div class="header-centre">
        <IconSync size={16} class="accent" /> <span class="header-title">{tr('appTitle')}</span>
      </div>
      <div class="header-right">
        <nav class="view-buttons" data-drag="no" aria-label={tr('appTitle')}>
          <button class={`view-btn ${view === 'folders' ? 'active' : ''}`} aria-pressed={view === 'folders'} title={tr('viewFolders')}
            onClick={() => onView('folders')}>
            <IconFolder size={14} /> <span class="view-text">{tr('viewFolders')}</span>
          </button>
          <button class={`view-btn ${view === 'devices' ? 'active' : ''}`} aria-pressed={view === 'devices'} title={tr('viewDevices')}
            onClick={() => onView('devices')}>
            <IconDevices size={14} /> <span class="view-text">{tr('viewDevices')}</span>
            {waiting > 0 && <span class="badge badge-yellow" title={`${waiting}${tr('waitingSuffix')}`}>{waiting}</span>}
          </button>
          <button class={`view-btn ${view === 'activity' ? 'active' : ''}`} aria-pressed={view === 'activity'} title={tr('viewActivity')}
            onClick={() => onView('activity')}>
            <IconSync size={14} /> <span class="view-text">{tr('viewActivity')}</span>
          </button>
          <button class={`view-btn ${view === 'settings' ? 'active' : ''}`} aria-pressed={view === 'settings'} title={tr('viewSettings')}
            onClick={() => onView('settings')}>
            <IconSettings size={14} /> <span class="view-text">{tr('viewSettings')}</span>
          </button>
        </nav>
        {windowButtons && (
          <div class="window-buttons" data-drag="no">
            <button class="win-btn" aria-label={tr('winMinimise')} title={tr('winMinimise')} onClick={() => windowOp('minimise')}><IconMinimise size={14} /></button>
            <button class="win-btn" aria-label={tr('winMaximise')} title={tr('winMaximise')} onClick={() => windowOp('toggleMaximise')}><IconMaximise size={12} /></button>
            <button class="win-btn win-close" aria-label={tr('winHide')} title={tr('winHide')} onClick={() => windowOp('hide')}><IconX size={14} /></button>
          </div>
        )}
      </div>
    </header>
  );
}
