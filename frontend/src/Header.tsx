import { useEffect, useRef, useState } from 'preact/hooks';
import { windowOp } from './bridge';
import type { View } from './App';
import { IconFolder, IconKey, IconLock, IconMaximise, IconMinimise, IconPlus, IconSettings, IconSync, IconX } from './icons';

interface Props {
  platform: string;
  windowButtons: boolean;
  view: View;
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

export function Header({ platform, windowButtons, view, onView, onAdd, onJoin }: Props) {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const close = (ev: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(ev.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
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
          <button class="btn btn-primary btn-small" title="Klasor Ekle" onClick={() => setMenuOpen(!menuOpen)}>
            <IconPlus size={14} /> Ekle
          </button>
          {menuOpen && (
            <div class="add-menu" role="menu">
              <button class="menu-item" role="menuitem" onClick={() => { setMenuOpen(false); onAdd(); }}>
                <IconFolder size={18} />
                <span class="menu-text">
                  <span class="menu-title">Standart Klasor</span>
                  <span class="menu-desc">Cihazlariniz arasinda senkronizasyon icin.</span>
                </span>
              </button>
              <button class="menu-item" role="menuitem" disabled aria-disabled="true">
                <IconLock size={18} />
                <span class="menu-text">
                  <span class="menu-title">Sifreli Klasor <span class="badge">Yakinda</span></span>
                  <span class="menu-desc">Guvenilmeyen cihazlarda verilerinizi sifreleyin.</span>
                </span>
              </button>
              <div class="menu-divider" />
              <button class="menu-item" role="menuitem" onClick={() => { setMenuOpen(false); onJoin(); }}>
                <IconKey size={18} />
                <span class="menu-text">
                  <span class="menu-title">Anahtar veya Link Gir</span>
                  <span class="menu-desc">Baskalarindan klasor almak istediginizde kullanin.</span>
                </span>
              </button>
            </div>
          )}
        </div>
      </div>
      <div class="header-centre">
        <IconSync size={16} class="accent" /> <span class="header-title">Sync</span>
      </div>
      <div class="header-right">
        <nav class="view-buttons" data-drag="no">
          <button class={`view-btn ${view === 'folders' ? 'active' : ''}`} onClick={() => onView('folders')}>
            <IconFolder size={14} /> Klasorler
          </button>
          <button class={`view-btn ${view === 'settings' ? 'active' : ''}`} onClick={() => onView('settings')}>
            <IconSettings size={14} /> Ayarlar
          </button>
        </nav>
        {windowButtons && (
          <div class="window-buttons" data-drag="no">
            <button class="win-btn" aria-label="minimise" onClick={() => windowOp('minimise')}><IconMinimise size={14} /></button>
            <button class="win-btn" aria-label="maximise" onClick={() => windowOp('toggleMaximise')}><IconMaximise size={12} /></button>
            <button class="win-btn win-close" aria-label="hide" onClick={() => windowOp('hide')}><IconX size={14} /></button>
          </div>
        )}
      </div>
    </header>
  );
}
