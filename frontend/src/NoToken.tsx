import { IconWarning } from './icons';
import { useT } from './lang';

// The headless bridge answers only calls that carry its token, which comes in
// the address it prints and writes; without it the page can show nothing true.
export function NoToken() {
  const tr = useT();
  return (
    <div class="app">
      <main class="main">
        <section class="empty no-token" role="alert">
          <IconWarning size={40} class="yellow" />
          <h2>{tr('noTokenTitle')}</h2>
          <p class="dim no-token-text">{tr('noTokenText')}</p>
          <code class="mono small">{"GUI: …/#token=…"}</code>
        </section>
      </main>
    </div>
  );
}
