import { useEffect, useId, useRef, useState } from 'react';
import { useI18n } from '../../shared/i18n/I18n';

const FOCUSABLE = 'textarea, input, button:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * The add dialog, modal for real: Tab and Shift+Tab stay inside it, Escape
 * closes it from anywhere, Ctrl+Enter adds. It reports the typed text or a
 * cancel and keeps nothing itself; the opener takes the focus back.
 */
export function AddVoucherDialog({ onAdd, onCancel }: { onAdd: (text: string) => void; onCancel: () => void }) {
  const { t } = useI18n();
  const [text, setText] = useState('');
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  // The newest handler, for the document listeners installed once.
  const cancel = useRef(onCancel);
  cancel.current = onCancel;

  useEffect(() => {
    const focusables = () => [...(panel.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        cancel.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const list = focusables();
      if (list.length === 0) return;
      const first = list[0];
      const last = list[list.length - 1];
      const active = document.activeElement;
      const inside = active instanceof Node && panel.current?.contains(active);
      if (!inside || (e.shiftKey && active === first) || (!e.shiftKey && active === last)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      }
    };
    // Focus that lands outside (a script, a click elsewhere) comes back in.
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof Node && panel.current && !panel.current.contains(e.target)) focusables()[0]?.focus();
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
    };
  }, []);

  return (
    <div className="overlay">
      <div ref={panel} className="dialog" role="dialog" aria-modal="true" aria-labelledby={titleId}>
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
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              onAdd(text);
            }
          }}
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
