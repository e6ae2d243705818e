// The page's language, as the program's setting chose it.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { t, type Lang, type TextKey } from './i18n';

export const LangContext = createContext<Lang>('tr');

export function useLang(): Lang {
  return useContext(LangContext);
}

// The text function of the current language.
export function useT(): (key: TextKey) => string {
  const lang = useLang();
  return (key) => t(lang, key);
}
