import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VpnState } from '../shared/types';
import { isLastingFailure, Reconnector, type ConnectTarget, type ReconnectView } from './reconnect';

const T: ConnectTarget = { voucherJwt: 'h.p.s', serverEndpoint: 'relay.example:443', serverPubKey: 'KEY=' };

// One step of a sequence: what the user or the service does, or time passing.
type Step =
  | { connect: true }
  | { state: VpnState; message?: string }
  | { wait: number }
  | { end: true }
  | { cancel: true }
  | { wake: true }
  | { select: [string | null, string | null, string | null] }
  | { sendFails: true }
  | { expired: true };

interface Outcome {
  /** Times (ms from the start) at which a retry's connect went out. */
  sends: number[];
  intent: boolean;
  active: boolean;
  /** Disconnects sent to undo a cancelled try; left out when none. */
  disconnects?: number;
}

const DROP: Step = { state: 'disconnected' };
const UP: Step[] = [{ connect: true }, { state: 'connecting' }, { state: 'connected' }];
const refused = (at = 'relay.example:443') => ({ state: 'disconnected' as const, message: `dial ${at}: connect: Connection refused` });
// A retry that the service takes up and fails.
const FAILED_TRY: Step[] = [{ state: 'connecting' }, refused()];

async function run(steps: Step[]): Promise<Outcome> {
  const start = Date.now();
  const sends: number[] = [];
  let failSends = false;
  let expired = false;
  let view: ReconnectView | null = null;
  let disconnects = 0;
  const r = new Reconnector({
    send: (target) => {
      expect(target).toEqual(T);
      sends.push(Date.now() - start);
      return failSends ? Promise.reject(new Error('open pipe failed: No such file or directory')) : Promise.resolve(null);
    },
    onChange: (v) => {
      view = v;
    },
    voucherExpired: () => expired,
    disconnect: () => {
      disconnects++;
    },
  });
  for (const s of steps) {
    if ('connect' in s) r.userConnect(T);
    else if ('state' in s) r.observe(s.state, s.message);
    else if ('wait' in s) await vi.advanceTimersByTimeAsync(s.wait);
    else if ('end' in s) r.end();
    else if ('cancel' in s) r.cancel();
    else if ('wake' in s) r.wake();
    else if ('select' in s) r.selection(...s.select);
    else if ('sendFails' in s) failSends = true;
    else if ('expired' in s) expired = true;
    // A send's failure is seen a tick later, as from the real shell.
    await vi.advanceTimersByTimeAsync(0);
  }
  const out: Outcome = { sends, intent: r.intent !== null, active: (view as ReconnectView | null)?.active ?? false };
  if (disconnects > 0) out.disconnects = disconnects;
  r.dispose();
  return out;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-18T09:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('reconnecting after a drop', () => {
  it.each<[string, Step[], Outcome]>([
    [
      'drop, a failed try, a failed try, then connected: 1 s, then 2 s, then 4 s',
      [...UP, DROP, { wait: 1000 }, ...FAILED_TRY, { wait: 2000 }, ...FAILED_TRY, { wait: 4000 }, { state: 'connecting' }, { state: 'connected' }, { wait: 120000 }],
      { sends: [1000, 3000, 7000], intent: true, active: false },
    ],
    [
      'a drop after reconnecting starts again at 1 s',
      [...UP, DROP, { wait: 1000 }, ...FAILED_TRY, { wait: 2000 }, { state: 'connecting' }, { state: 'connected' }, { wait: 5000 }, DROP, { wait: 1000 }],
      { sends: [1000, 3000, 9000], intent: true, active: true },
    ],
    [
      'a long outage: 1, 2, 4, 8, 16, 30, 60 s, then every 60 s',
      [
        ...UP,
        DROP,
        ...[1000, 2000, 4000, 8000, 16000, 30000, 60000, 60000, 60000].flatMap((ms): Step[] => [{ wait: ms }, ...FAILED_TRY]),
      ],
      { sends: [1000, 3000, 7000, 15000, 31000, 61000, 121000, 181000, 241000], intent: true, active: true },
    ],
    ['nothing is sent before the first second is out', [...UP, DROP, { wait: 999 }], { sends: [], intent: true, active: true }],
    [
      'drop, then the server refuses the voucher: the failure stays, the intent ends',
      [...UP, DROP, { wait: 1000 }, { state: 'connecting' }, { state: 'disconnected', message: 'voucher rejected by server (type=8)' }, { wait: 300000 }],
      { sends: [1000], intent: false, active: false },
    ],
    [
      'drop, then the server key does not match',
      [...UP, DROP, { wait: 1000 }, { state: 'connecting' }, { state: 'disconnected', message: 'GLINT/1 handshake: handshake: auth verification failed' }, { wait: 300000 }],
      { sends: [1000], intent: false, active: false },
    ],
    [
      'drop, then the certificate is refused',
      [
        ...UP,
        DROP,
        { wait: 1000 },
        { state: 'connecting' },
        { state: 'disconnected', message: 'TLS handshake: tls: failed to verify certificate: unable to get local issuer certificate' },
        { wait: 300000 },
      ],
      { sends: [1000], intent: false, active: false },
    ],
    [
      'the poll tells of the failed try before its event: a refused voucher still ends the intent',
      [...UP, DROP, { wait: 1000 }, { state: 'connecting' }, DROP, { state: 'disconnected', message: 'voucher rejected by server (type=8)' }, { wait: 300000 }],
      { sends: [1000], intent: false, active: false },
    ],
    [
      'the poll tells of the failed try before its event: a passing failure keeps the wait it began',
      [...UP, DROP, { wait: 1000 }, { state: 'connecting' }, DROP, { wait: 500 }, refused(), { wait: 1500 }],
      { sends: [1000, 3000], intent: true, active: true },
    ],
    ['drop, then Cancel while waiting: nothing is sent', [...UP, DROP, { wait: 500 }, { cancel: true }, { wait: 300000 }], { sends: [], intent: false, active: false }],
    [
      'Cancel while a try runs, and the try connects all the same: that session is ended',
      [...UP, DROP, { wait: 1000 }, { state: 'connecting' }, { cancel: true }, { state: 'connected' }, { wait: 300000 }],
      { sends: [1000], intent: false, active: false, disconnects: 1 },
    ],
    [
      'Cancel while a try runs, and the try fails: nothing more',
      [...UP, DROP, { wait: 1000 }, { state: 'connecting' }, { cancel: true }, refused(), { state: 'connected' }, { wait: 300000 }],
      { sends: [1000], intent: false, active: false },
    ],
    [
      'Cancel, then the user connects again before the cancelled try ends: the new session stays',
      [...UP, DROP, { wait: 1000 }, { state: 'connecting' }, { cancel: true }, { connect: true }, { state: 'connected' }],
      { sends: [1000], intent: true, active: false },
    ],
    ['drop, then the user disconnects: nothing is sent', [...UP, DROP, { wait: 500 }, { end: true }, { wait: 300000 }], { sends: [], intent: false, active: false }],
    [
      'drop, then the user picks another server: the intent ends',
      [...UP, DROP, { wait: 500 }, { select: [T.voucherJwt, 'other.example:443', T.serverPubKey] }, { wait: 300000 }],
      { sends: [], intent: false, active: false },
    ],
    [
      'the same selection drawn again keeps the intent',
      [...UP, DROP, { select: [T.voucherJwt, T.serverEndpoint, T.serverPubKey] }, { wait: 1000 }],
      { sends: [1000], intent: true, active: true },
    ],
    [
      'drop while hidden, then visible: a try at once, and the waits start over',
      [...UP, DROP, { wait: 1000 }, ...FAILED_TRY, { wait: 2000 }, ...FAILED_TRY, { wait: 1500 }, { wake: true }, ...FAILED_TRY, { wait: 1000 }],
      { sends: [1000, 3000, 4500, 5500], intent: true, active: true },
    ],
    ['a wake while connected sends nothing', [...UP, { wake: true }, { wait: 60000 }], { sends: [], intent: true, active: false }],
    ['a wake without intent sends nothing', [DROP, { wake: true }, { wait: 60000 }], { sends: [], intent: false, active: false }],
    [
      'a wake while a try runs sends nothing more',
      [...UP, DROP, { wait: 1000 }, { state: 'connecting' }, { wake: true }, { wait: 5000 }],
      { sends: [1000], intent: true, active: true },
    ],
    [
      'a first connect that fails is not retried: its failure shows as before',
      [{ connect: true }, { state: 'connecting' }, refused(), { wait: 300000 }],
      { sends: [], intent: false, active: false },
    ],
    [
      'a poll answer of "disconnected" right after a try went out is no failure',
      [...UP, DROP, { wait: 1000 }, DROP, { wait: 1500 }, { state: 'connecting' }, { state: 'connected' }],
      { sends: [1000], intent: true, active: false },
    ],
    [
      'a try the service cannot be reached for waits 2 s for the next',
      [...UP, DROP, { sendFails: true }, { wait: 1000 }, { wait: 2000 }],
      { sends: [1000, 3000], intent: true, active: true },
    ],
    [
      'a try that nothing answers counts as failed after 10 s',
      [...UP, DROP, { wait: 1000 }, { wait: 10000 }, { wait: 2000 }],
      { sends: [1000, 13000], intent: true, active: true },
    ],
    [
      'a poll that finds the session gone counts as a drop',
      [...UP, { state: 'disconnected' }, { wait: 1000 }],
      { sends: [1000], intent: true, active: true },
    ],
    ['an expired voucher is not tried again', [...UP, DROP, { expired: true }, { wait: 300000 }], { sends: [], intent: false, active: false }],
  ])('%s', async (_name, steps, want) => {
    expect(await run(steps)).toEqual(want);
  });
});

describe('failures that waiting cannot heal', () => {
  it.each([
    ['voucher rejected by server (type=8)', true],
    ['voucher rejected by server (type=3)', true],
    ['voucher too long: 70000 bytes, at most 65535 fit one frame', true],
    ['invalid server public key', true],
    ['GLINT/1 handshake: handshake: auth verification failed', true],
    ['TLS handshake: tls: failed to verify certificate: certificate has expired', true],
    ['dial 192.168.77.1:443: connect: Connection refused', false],
    ['TLS handshake: EOF', false],
    ['TLS handshake: tls: timed out', false],
    ['read voucher ack: i/o timeout', false],
    ['GLINT/1 handshake: unexpected EOF', false],
    ['create TUN: device busy', false],
    ['', false],
  ])('%s → %s', (message, lasting) => {
    expect(isLastingFailure(message)).toBe(lasting);
  });
});
