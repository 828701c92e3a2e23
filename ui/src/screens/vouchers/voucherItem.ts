import { formatShortDate, payloadExp, payloadName, readPayload } from '../../shared/voucher';
import type { Lang, TextKey, Values } from '../../shared/i18n/strings';

export const DAY_MS = 86_400_000;

export interface VoucherItem {
  token: string;
  label: string;
  expiryText: string;
  expired: boolean;
  selected: boolean;
}

/** Whole days left, rounded up; a voucher is expired only once this is below zero (a full day after "exp"). */
export function daysLeft(expSeconds: number, nowMs: number): number {
  // "+ 0" turns a negative zero (less than a day past exp) into a plain 0.
  return Math.ceil((expSeconds * 1000 - nowMs) / DAY_MS) + 0;
}

export function voucherItem(
  token: string,
  index: number,
  selectedVoucher: string | null,
  lang: Lang,
  t: (key: TextKey, values?: Values) => string,
  nowMs: number,
): VoucherItem {
  const selected = token === selectedVoucher;
  const numbered = t('voucher_n', { n: index + 1 });
  const payload = readPayload(token);
  if (!payload) return { token, label: numbered, expiryText: '—', expired: false, selected };
  const name = payloadName(payload);
  const exp = payloadExp(payload);
  const expired = exp !== 0 && daysLeft(exp, nowMs) < 0;
  let expiryText: string;
  if (exp === 0) expiryText = t('perpetual');
  else if (expired) expiryText = t('voucher_expired');
  else expiryText = t('expires_until', { date: formatShortDate(exp, lang) });
  return { token, label: name !== '' ? name : numbered, expiryText, expired, selected };
}
