import { useId, useState } from 'react';
import { useI18n } from '../../shared/i18n/I18n';

/** The add dialog; it reports the typed text or a cancel, and keeps nothing itself. */
export function AddVoucherDialog({ onAdd, onCancel }: { onAdd: (text: string) => void; onCancel: () => void }) {
  const { t } = useI18n();
  const [text, setText] = useState('');
  const titleId = useId();
  return (
    <div className="overlay">
      <div
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onKeyDown={(e) => {
          if (e.key === 'Escape') onCancel();
        }}
      >
        <h2 id={titleId} className="dialog-title">
          {t('add_voucher')}
        </h2>
        <textarea
          className="dialog-field"
          rows={5}
          autoFocus
          spellCheck={false}
          placeholder={t('paste_jwt')}
          aria-label={t('paste_jwt')}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        <div className="dialog-buttons">
          <button type="button" className="dialog-cancel" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="button" className="dialog-add" onClick={() => onAdd(text)}>
            {t('add')}
          </button>
        </div>
      </div>
    </div>
  );
}
