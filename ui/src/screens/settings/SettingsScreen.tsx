import { useEffect, useState } from 'react';
import { appVersion } from '../../shared/bridge';
import { useI18n } from '../../shared/i18n/I18n';
import { LANGS } from '../../shared/i18n/strings';
import { ScreenHeader } from '../../shared/ScreenHeader';
import { UpdateSection } from './UpdateSection';

export function SettingsScreen() {
  const { t, lang, setLang } = useI18n();
  const [version, setVersion] = useState('');

  useEffect(() => {
    let alive = true;
    appVersion().then(
      (v) => {
        if (alive) setVersion(v);
      },
      () => {
        // The version stays empty and shows as "—".
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  return (
    <div className="screen">
      <ScreenHeader title={t('settings_title')} subtitle={t('settings_subtitle')} />
      <section className="card" aria-labelledby="lang-title">
        <h2 id="lang-title" className="card-label">
          {t('settings_language')}
        </h2>
        <div className="lang-row">
          {LANGS.map((code) => (
            <button
              key={code}
              type="button"
              className={code === lang ? 'lang-button active' : 'lang-button'}
              aria-pressed={code === lang}
              onClick={() => setLang(code)}
            >
              {t(`settings_language_${code}`)}
            </button>
          ))}
        </div>
      </section>
      <section className="card about-card">
        <div>
          <h2 className="card-label about-label">{t('settings_about')}</h2>
          <p className="about-name">VANTEL VPN</p>
        </div>
        <p className="about-version">
          {t('settings_version')} {version === '' ? '—' : version}
        </p>
      </section>
      <UpdateSection />
    </div>
  );
}
