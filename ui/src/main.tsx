import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './shared/bridge';
import { I18nProvider } from './shared/i18n/I18n';
import { App } from './root/App';
import './styles.css';

const mount = document.getElementById('root');
if (mount) {
  createRoot(mount).render(
    <StrictMode>
      <I18nProvider>
        <App />
      </I18nProvider>
    </StrictMode>,
  );
}
