import { formatShortDate, payloadExp, payloadName, readPayload } from '../../shared/voucher';
import type { Lang, TextKey } from '../../shared/i18n/strings';

type T = (key: TextKey) => string;

/** The Home screen's label of the selected voucher (empty when none is selected). */
export function homeVoucherLabel(token: string | null, lang: Lang, t: T): string {
  if (token === null) return '';
  if (token.split('.').length !== 3) return t('voucher_default');
  const payload = readPayload(token);
  if (!payload) return t('voucher_default');
  const name = payloadName(payload);
  if (name !== '') return name;
  const exp = payloadExp(payload);
  if (exp !== 0) return formatShortDate(exp, lang);
  return t('perpetual');
}
