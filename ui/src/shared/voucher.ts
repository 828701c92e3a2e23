// Reading a voucher token's payload (the middle part of a compact JWT).

export type Payload = Record<string, unknown>;

function decodeBase64Url(part: string): Uint8Array {
  let b64 = part.replace(/-/g, '+').replace(/_/g, '/');
  // A missing final padding is accepted.
  const rest = b64.length % 4;
  if (rest === 2) b64 += '==';
  else if (rest === 3) b64 += '=';
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

/**
 * The payload of a token: the text after the first "." up to the next one,
 * Base64url-decoded, read as UTF-8 and parsed as JSON. Null when any step fails
 * or the JSON is not an object (there is then no claim to read).
 */
export function readPayload(token: string): Payload | null {
  const parts = token.split('.');
  if (parts.length < 2) return null;
  try {
    const bytes = decodeBase64Url(parts[1]);
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    const value = JSON.parse(text) as unknown;
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
    return value as Payload;
  } catch {
    return null;
  }
}

/** The claim "name" when it is a non-empty text. */
export function payloadName(p: Payload): string {
  return typeof p.name === 'string' ? p.name : '';
}

/** The claim "exp" in seconds since the epoch; 0 when absent or not a finite number. */
export function payloadExp(p: Payload): number {
  return typeof p.exp === 'number' && Number.isFinite(p.exp) ? p.exp : 0;
}

/** The key under which a voucher's server list is saved: its "voucherId", or the token's first 32 characters. */
export function cacheId(token: string): string {
  const p = readPayload(token);
  if (p && typeof p.voucherId === 'string' && p.voucherId !== '') return p.voucherId;
  return Array.from(token).slice(0, 32).join('');
}

/** A date in the numeric short form of the language's locale rules; never throws. */
export function formatShortDate(seconds: number, lang: string): string {
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return String(seconds);
  try {
    return d.toLocaleDateString(lang, { year: 'numeric', month: 'numeric', day: 'numeric' });
  } catch {
    return d.toISOString().slice(0, 10);
  }
}
