import { IconWarning } from './icons';
import { useT } from './lang';
import type { ConfigProblem } from './types';

export function Banners({ down, configProblem }: { down: boolean; configProblem: ConfigProblem | null }) {
  const tr = useT();
  if (!down && !configProblem) return null;
  return (
    <div class="banners">
      {down && (
        <div class="banner banner-down" role="alert">
          <IconWarning size={14} /> <span>{tr('bridgeDown')}</span>
        </div>
      )}
      {configProblem && (
        <div class="banner banner-config" role="alert">
          <IconWarning size={14} />
          <span>
            {tr('configBroken')}
            <span class="system-text">{configProblem.reason}</span>
            {configProblem.kept_as && <>{tr('configKeptAs')}<code class="mono">{configProblem.kept_as}</code></>}
          </span>
        </div>
      )}
    </div>
  );
}
