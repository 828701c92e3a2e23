import { errorText } from '../shared/bridge';
import type { VpnState } from '../shared/types';

/** What a connect command names: the voucher and the server it goes to. */
export interface ConnectTarget {
  voucherJwt: string;
  serverEndpoint: string;
  serverPubKey: string;
}

/** Waits before the 1st, 2nd, ... try after a drop; the last one repeats. */
export const RETRY_DELAYS_MS: readonly number[] = [1000, 2000, 4000, 8000, 16000, 30000, 60000];

/**
 * A sent connect that the service has not taken up ("connecting") after this
 * long counts as a failed try: the command or its events were lost.
 */
export const TRY_ANSWER_MS = 10000;

// Failures that the same voucher and server will meet again however long one
// waits: the server refused the voucher, the voucher cannot be sent, the
// server key is malformed or does not sign the server's hello, the server's
// certificate was refused.
const LASTING: readonly RegExp[] = [
  /voucher rejected by server/i,
  /voucher (refused|expired|too long)/i,
  /invalid server public key/i,
  /auth verification failed/i,
  /failed to verify certificate/i,
];

/** Whether a failed connect's text names a cause that waiting cannot heal. */
export function isLastingFailure(message: string): boolean {
  return LASTING.some((p) => p.test(message));
}

/** Why the page is reconnecting: the session dropped, a try failed, or the service could not be reached. */
export type ReconnectCause = { kind: 'lost' } | { kind: 'failed'; message: string } | { kind: 'service'; message: string };

export interface ReconnectView {
  /** True from a drop of a session the user wants until it is up again or the user gives up. */
  active: boolean;
  cause: ReconnectCause;
  /** When the next try starts (ms since the epoch); null while a try runs. */
  nextTryAt: number | null;
}

export const IDLE_VIEW: ReconnectView = { active: false, cause: { kind: 'lost' }, nextTryAt: null };

export interface ReconnectDeps {
  /** Sends the connect command; rejects when the shell cannot deliver it. */
  send(target: ConnectTarget): Promise<unknown>;
  onChange(view: ReconnectView): void;
  /** Ends a session that a cancelled try brought up after all. */
  disconnect?(): void;
  /** True when the voucher has run out by the page's own rule: no try is made then. */
  voucherExpired?(voucherJwt: string): boolean;
}

// off: no intent. watching: a session or an attempt runs (or a connect was
// just sent by the user). waiting: the next try is due at a set time.
// trying: a retry's connect was sent and the service has not taken it up yet.
type Phase = 'off' | 'watching' | 'waiting' | 'trying';

/**
 * The user's intent to be connected, kept in memory only, and the retries that
 * follow from it. It learns the service's state from every state the page
 * observes (events and poll answers, in the order the page applies them) and
 * decides alone when to send the next connect.
 */
export class Reconnector {
  private target: ConnectTarget | null = null;
  // A session came up under this intent: only its drops are retried, so a
  // first connect that fails shows its failure as before.
  private established = false;
  private retrying = false;
  private phase: Phase = 'off';
  private failures = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  // Bumped whenever a send's outcome no longer matters.
  private generation = 0;
  private last: VpnState | null = null;
  private view: ReconnectView = IDLE_VIEW;
  // The user cancelled while a try ran in the service: should it still
  // succeed, the session it brings is not wanted.
  private cancelledTry = false;

  constructor(private readonly deps: ReconnectDeps) {}

  /** The voucher and server the user wants to be connected with, or null. */
  get intent(): ConnectTarget | null {
    return this.target;
  }

  /** The user pressed connect; the caller sends the command itself. */
  userConnect(target: ConnectTarget): void {
    this.reset();
    this.target = { ...target };
    this.phase = 'watching';
    this.publish();
  }

  /** The user no longer wants the connection (disconnect, cancel, another selection, tray). */
  end(): void {
    if (this.target === null) return;
    this.reset();
    this.publish();
  }

  /** The user cancelled the reconnect: no more tries, and a try under way is undone if it connects. */
  cancel(): void {
    const tryRunning = this.retrying && this.last === 'connecting';
    this.end();
    this.cancelledTry = tryRunning;
  }

  /** The selection now shown; a different voucher or server ends the intent. */
  selection(voucherJwt: string | null, serverEndpoint: string | null, serverPubKey: string | null): void {
    const t = this.target;
    if (t === null) return;
    if (t.voucherJwt !== voucherJwt || t.serverEndpoint !== serverEndpoint || t.serverPubKey !== serverPubKey) this.end();
  }

  /**
   * A state the page learnt: from an event (message given for an "error"
   * event, the text of a failed connect) or from the status poll.
   */
  observe(state: VpnState, message?: string): void {
    const prev = this.last;
    this.last = state;
    if (this.target === null) {
      if (this.cancelledTry && state !== 'connecting') {
        this.cancelledTry = false;
        if (state === 'connected') this.deps.disconnect?.();
      }
      return;
    }
    if (state === 'connected') {
      this.clearTimer();
      this.established = true;
      this.retrying = false;
      this.failures = 0;
      this.phase = 'watching';
      this.publish();
      return;
    }
    if (state === 'connecting') {
      // An attempt runs; its outcome decides what comes next.
      if (this.phase === 'waiting' || this.phase === 'trying') this.clearTimer();
      this.phase = 'watching';
      this.publish();
      return;
    }
    // "disconnected": a drop or a failed attempt only when it follows a
    // running session or attempt, or when it carries a failure's text. A
    // repeated "disconnected" (a poll answer asked before the connect went
    // out) says nothing new.
    if (message === undefined && prev === 'disconnected') return;
    if (this.phase === 'waiting') {
      // The poll may tell of a failed try before its event brings the text
      // (the service changes its state first): the text still decides.
      if (message === undefined || message === '') return;
      if (isLastingFailure(message)) {
        this.end();
      } else {
        this.view = { ...this.view, cause: { kind: 'failed', message } };
        this.deps.onChange(this.view);
      }
      return;
    }
    if (!this.established || (message !== undefined && isLastingFailure(message))) {
      // A first connect that failed, or a failure that waiting cannot heal:
      // the failure shows as it always has, and the intent ends.
      this.end();
      return;
    }
    this.clearTimer();
    this.schedule(message === undefined || message === '' ? { kind: 'lost' } : { kind: 'failed', message });
  }

  /**
   * The page came back (shown, resumed) or the network did: a wait for the
   * next try is cut short, and the waits start from the first one again.
   */
  wake(): void {
    if (this.target === null || this.phase !== 'waiting') return;
    this.clearTimer();
    this.failures = 0;
    this.tryNow();
  }

  /** Stops every timer; the instance is not used again. */
  dispose(): void {
    this.reset();
  }

  private schedule(cause: ReconnectCause): void {
    const delay = RETRY_DELAYS_MS[Math.min(this.failures, RETRY_DELAYS_MS.length - 1)];
    this.failures++;
    this.retrying = true;
    this.phase = 'waiting';
    const at = Date.now() + delay;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.tryNow();
    }, delay);
    this.view = { active: true, cause, nextTryAt: at };
    this.deps.onChange(this.view);
  }

  private tryNow(): void {
    const target = this.target;
    if (target === null) return;
    if (this.deps.voucherExpired?.(target.voucherJwt)) {
      this.end();
      return;
    }
    const cause = this.view.cause;
    const gen = ++this.generation;
    this.phase = 'trying';
    this.retrying = true;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (gen === this.generation && this.phase === 'trying') this.schedule(cause);
    }, TRY_ANSWER_MS);
    this.view = { active: true, cause, nextTryAt: null };
    this.deps.onChange(this.view);
    this.deps.send(target).catch((e: unknown) => {
      if (gen !== this.generation || this.phase !== 'trying') return;
      this.clearTimer();
      this.schedule({ kind: 'service', message: errorText(e) });
    });
  }

  private reset(): void {
    this.clearTimer();
    this.generation++;
    this.target = null;
    this.cancelledTry = false;
    this.established = false;
    this.retrying = false;
    this.failures = 0;
    this.phase = 'off';
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private publish(): void {
    const active = this.target !== null && this.retrying;
    const next: ReconnectView = active ? { ...this.view, active: true, nextTryAt: this.phase === 'waiting' ? this.view.nextTryAt : null } : IDLE_VIEW;
    if (next.active === this.view.active && next.nextTryAt === this.view.nextTryAt && next.cause === this.view.cause) return;
    this.view = next;
    this.deps.onChange(next);
  }
}
