import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../shared/i18n/I18n';
import { KEY_SERVERS_PREFIX, KEY_VOUCHERS, readJson, removeKey, writeJson } from '../../shared/storage';
import type { RootState, RootUpdate } from '../../shared/types';
import { cacheId } from '../../shared/voucher';
import { ScreenHeader, LockNotice } from '../../shared/ScreenHeader';
import { AddVoucherDialog } from './AddVoucherDialog';
import { voucherItem } from './voucherItem';

/** The stored list; anything that is not an array of texts counts as no vouchers. */
export function loadVouchers(): string[] {
  const stored = readJson(KEY_VOUCHERS, []);
  if (!Array.isArray(stored)) return [];
  return stored.filter((v): v is string => typeof v === 'string');
}

export function VouchersScreen({ state, update }: { state: RootState; update: RootUpdate }) {
  const { t, lang } = useI18n();
  const [vouchers, setVouchers] = useState<string[]>(loadVouchers);
  const [dialogOpen, setDialogOpen] = useState(false);
  const fab = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(false);

  // When the dialog closes, the focus goes back to "+" (when it is still there).
  useEffect(() => {
    if (wasOpen.current && !dialogOpen) fab.current?.focus();
    wasOpen.current = dialogOpen;
  }, [dialogOpen]);
  const locked = state.vpnState === 'connected';
  const now = Date.now();

  const save = (list: string[]) => {
    setVouchers(list);
    writeJson(KEY_VOUCHERS, list);
  };

  const add = (text: string) => {
    const token = text.trim();
    setDialogOpen(false);
    if (token === '' || vouchers.includes(token)) return;
    save([...vouchers, token]);
  };

  const remove = (token: string) => {
    save(vouchers.filter((v) => v !== token));
    removeKey(KEY_SERVERS_PREFIX + cacheId(token));
    update((prev) => (prev.selectedVoucher === token ? { ...prev, selectedVoucher: null, selectedServer: null } : prev));
  };

  const select = (token: string) => {
    update((prev) => ({ ...prev, selectedVoucher: token, selectedServer: null }));
  };

  return (
    <div className={locked ? 'screen' : 'screen with-fab'}>
      <ScreenHeader title={t('vouchers_title')} subtitle={t('vouchers_subtitle')} />
      {locked && <LockNotice />}
      {vouchers.length === 0 ? (
        <p className="screen-message">{t('vouchers_empty')}</p>
      ) : (
        <ul className="item-list">
          {vouchers.map((token, i) => {
            const item = voucherItem(token, i, state.selectedVoucher, lang, t, now);
            const pressable = !locked && !item.selected && !item.expired;
            return (
              <li key={`${i}:${token}`} className={item.selected ? 'voucher-card selected' : 'voucher-card'}>
                <button
                  type="button"
                  className="voucher-main"
                  disabled={!pressable}
                  aria-pressed={item.selected}
                  onClick={() => select(token)}
                >
                  <span className="voucher-label">{item.label}</span>
                  <span className="voucher-meta">
                    <span className={item.expired ? 'badge badge-expired' : 'badge'}>{item.expiryText}</span>
                    {item.selected && <span className="selected-mark">{t('selected')}</span>}
                  </span>
                </button>
                {!locked && (
                  <button
                    type="button"
                    className="voucher-delete"
                    title={t('delete')}
                    aria-label={t('delete')}
                    onClick={() => remove(token)}
                  >
                    🗑
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {!locked && (
        <button ref={fab} type="button" className="fab" title={t('add_voucher')} aria-label={t('add_voucher')} onClick={() => setDialogOpen(true)}>
          +
        </button>
      )}
      {dialogOpen && <AddVoucherDialog onAdd={add} onCancel={() => setDialogOpen(false)} />}
    </div>
  );
}
