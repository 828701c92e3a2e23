import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { invoke } from '../bridge';
import { KEY_LANG, readText, writeText } from '../storage';
import { isLang, translate, type Lang, type TextKey, type Values } from './strings';

export interface I18n {
  lang: Lang;
  setLang: (code: Lang) => void;
  /** Takes only keys of the tables, so a misspelt key fails the build. */
  t: (key: TextKey, values?: Values) => string;
}

const I18nContext = createContext<I18n | null>(null);

/** The language at start: a stored "en" or "ru", else the browser's language ("ru…" gives Russian). */
export function initialLang(): Lang {
  const stored = readText(KEY_LANG);
  if (isLang(stored)) return stored;
  let browser = '';
  try {
    browser = typeof navigator.language === 'string' ? navigator.language : '';
  } catch {
    browser = '';
  }
  return browser.toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<Lang>(initialLang);

  // Applying the language: the document follows, and so does the tray.
  useEffect(() => {
    document.documentElement.lang = lang;
    invoke('set_locale', { lang }).catch(() => {
      // The tray keeps its language; nothing to show on the page.
    });
  }, [lang]);

  const setLang = useCallback((code: Lang) => {
    if (!isLang(code)) return;
    writeText(KEY_LANG, code);
    setLangState(code);
  }, []);

  const t = useCallback((key: TextKey, values?: Values) => translate(lang, key, values), [lang]);

  const value = useMemo(() => ({ lang, setLang, t }), [lang, setLang, t]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const ctx = useContext(I18nContext);
  if (!ctx) throw new Error('useI18n must be used inside I18nProvider');
  return ctx;
}
