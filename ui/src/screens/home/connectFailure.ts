import type { TextKey } from '../../shared/i18n/strings';

// The service reports a failed connect as the chain of failed steps followed
// by the innermost cause ("dial host:443: connect: Connection refused",
// "TLS handshake: tls: failed to verify certificate: ..."). The first rule
// that matches names the cause the user is shown; the raw text goes with it.
const RULES: readonly [RegExp, TextKey][] = [
  [/voucher (rejected|refused)|voucher.*expired|expired.*voucher/i, 'connect_failed_voucher'],
  [/invalid server public key|SERVER_HELLO|server hello|bad signature|signature verification|auth verification failed/i, 'connect_failed_key'],
  [/^TLS handshake\b|\btls: |certificate|x509/i, 'connect_failed_tls'],
  [/^dial |connection refused|timed? ?out|no route to host|network is unreachable|host is unreachable|no such host|name resolution|resolve/i, 'connect_failed_unreachable'],
];

/** The text key of the cause behind a failed connect's message. */
export function connectFailureKey(message: string): TextKey {
  for (const [pattern, key] of RULES) if (pattern.test(message)) return key;
  return 'connect_failed_other';
}
