import { useI18n } from './i18n/I18n';

/** Title and subtitle at the top of the list screens. */
export function ScreenHeader({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <header className="screen-header">
      <h1 className="screen-title">{title}</h1>
      <p className="screen-subtitle">{subtitle}</p>
    </header>
  );
}

/** Shown while connected: the selection cannot change until the session ends. */
export function LockNotice() {
  const { t } = useI18n();
  return (
    <p className="lock-notice" role="note">
      {t('locked_while_connected')}
    </p>
  );
}
