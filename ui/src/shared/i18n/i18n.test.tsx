import { render, renderHook, screen, act } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../test/fakeShell';
import { I18nProvider, initialLang, useI18n } from './I18n';
import { TABLES, translate } from './strings';

afterEach(() => vi.unstubAllGlobals());

describe('string tables', () => {
  it('have the same keys in both languages, the 55 of the tray and screens among them, none empty', () => {
    const en = Object.keys(TABLES.en).sort();
    // The page's original 55 keys stay; newer texts only add keys.
    const newer = (k: string) => k.startsWith('connect_') || k.startsWith('reconnect_') || k.startsWith('service_') || k === 'home_voucher_expired';
    expect(en.filter((k) => !newer(k))).toHaveLength(55);
    expect(Object.keys(TABLES.ru).sort()).toEqual(en);
    for (const table of [TABLES.en, TABLES.ru]) for (const text of Object.values(table)) expect(text).not.toBe('');
  });
});

describe('t', () => {
  it('takes only text keys: a misspelt key fails the type check', () => {
    const { result } = renderHook(() => useI18n(), { wrapper: I18nProvider });
    // @ts-expect-error "tab_hom" is no text key; the build must refuse it.
    expect(result.current.t('tab_hom')).toBe('tab_hom');
    expect(result.current.t('tab_home')).toBe('Home');
  });
});

describe('translate', () => {
  it.each([
    ['en', 'voucher_n', { n: 3 }, 'Voucher 3'],
    ['ru', 'voucher_n', { n: 3 }, 'Ваучер 3'],
    ['en', 'no_such_key', undefined, 'no_such_key'],
    ['ru', 'update_downloading', { percent: 42 }, 'Загрузка… 42%'],
    ['en', 'servers_load_failed', undefined, 'Failed to load servers: {error}'],
    ['en', 'update_available', { other: 'x' }, 'Version {version} is available'],
    ['en', 'servers_load_failed', { error: '{error} twice' }, 'Failed to load servers: {error} twice'],
    ['en', 'expires_until', { date: '$& $1' }, 'until $& $1'],
  ] as const)('%s %s %j → %s', (lang, key, values, text) => {
    expect(translate(lang, key, values)).toBe(text);
  });

  it('falls back to English for a key missing in Russian', () => {
    const saved = TABLES.ru.tab_home;
    delete TABLES.ru.tab_home;
    try {
      expect(translate('ru', 'tab_home')).toBe('Home');
    } finally {
      TABLES.ru.tab_home = saved;
    }
  });
});

describe('initialLang', () => {
  it.each([
    ['ru', 'en-US', 'ru'],
    ['en', 'ru-RU', 'en'],
    ['de', 'ru-RU', 'ru'],
    ['EN', 'ru', 'ru'],
    [null, 'ru-RU', 'ru'],
    [null, 'RU', 'ru'],
    [null, 'uk-UA', 'en'],
    [null, 'en-US', 'en'],
    [null, '', 'en'],
  ])('stored %j, browser %j → %s', (stored, browser, lang) => {
    if (stored !== null) window.localStorage.setItem('vantel_lang', stored);
    vi.stubGlobal('navigator', { ...navigator, language: browser });
    expect(initialLang()).toBe(lang);
    // Choosing at start writes nothing.
    expect(window.localStorage.getItem('vantel_lang')).toBe(stored);
  });
});

describe('I18nProvider', () => {
  it('refuses use outside the provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useI18n())).toThrow('useI18n must be used inside I18nProvider');
  });

  function Probe() {
    const { t, lang, setLang } = useI18n();
    return (
      <button type="button" onClick={() => setLang(lang === 'en' ? 'ru' : 'en')}>
        {t('tab_home')}
      </button>
    );
  }

  it('applies the language at start and after every change, ignoring a failing set_locale', async () => {
    window.localStorage.setItem('vantel_lang', 'en');
    const shell = new FakeShell().install().on('set_locale', () => {
      throw 'tray gone';
    });
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(document.documentElement.lang).toBe('en');
    await act(async () => screen.getByRole('button', { name: 'Home' }).click());
    expect(screen.getByRole('button', { name: 'Главная' })).toBeInTheDocument();
    expect(document.documentElement.lang).toBe('ru');
    expect(window.localStorage.getItem('vantel_lang')).toBe('ru');
    expect(shell.callsOf('set_locale').map((c) => c.args)).toEqual([{ lang: 'en' }, { lang: 'ru' }]);
    shell.uninstall();
  });
});
