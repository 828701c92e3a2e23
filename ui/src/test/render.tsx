import { render } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { vi } from 'vitest';
import { I18nProvider } from '../shared/i18n/I18n';
import { App } from '../root/App';
import { FakeShell } from './fakeShell';

export function setup(options: { lang?: 'en' | 'ru'; fakeTimers?: boolean } = {}) {
  window.localStorage.setItem('vantel_lang', options.lang ?? 'en');
  const shell = new FakeShell().install();
  const user = options.fakeTimers
    ? userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) })
    : userEvent.setup();
  return { shell, user };
}

export function renderApp() {
  return render(
    <I18nProvider>
      <App />
    </I18nProvider>,
  );
}
