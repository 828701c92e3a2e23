// A stand-in for the app shell in unit tests. It answers the bridge's native
// messages the way a real shell does (window.__vantel.resolve / emit), so the
// page's own bridge module runs unchanged.

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** Thrown by a handler to make the shell answer a failure with exactly this value. */
export class ShellFailure {
  constructor(readonly value: unknown) {}
}

export function fail(value: unknown): never {
  throw new ShellFailure(value);
}

interface VantelGlobal {
  resolve(id: number, ok: boolean, value: unknown): void;
  emit(event: string, payload: unknown): void;
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeShell {
  readonly calls: Call[] = [];
  handlers: Record<string, Handler> = {
    get_status: () => 'disconnected',
    set_locale: () => null,
    version: () => '1.2.0',
    send_command: () => null,
    fetch_voucher_servers: () => [],
    check_for_update: () => ({ current: '1.2.0', latest: '1.2.0', downloadUrl: 'https://example.invalid/setup.exe', updateAvailable: false }),
    download_update: () => 'C:\\updates\\vantelvpn-setup-1.2.0.exe',
    install_update: () => null,
  };

  install(): this {
    const w = window as unknown as { webkit?: unknown };
    w.webkit = { messageHandlers: { vantel: { postMessage: (text: string) => this.receive(text) } } };
    return this;
  }

  uninstall(): void {
    delete (window as unknown as { webkit?: unknown }).webkit;
  }

  on(cmd: string, handler: Handler): this {
    this.handlers[cmd] = handler;
    return this;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  emit(event: string, payload: unknown): void {
    (window as unknown as { __vantel: VantelGlobal }).__vantel.emit(event, payload);
  }

  private receive(text: string): void {
    const msg = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
    this.calls.push({ cmd: msg.cmd, args: msg.args });
    const answer = (ok: boolean, value: unknown) =>
      (window as unknown as { __vantel: VantelGlobal }).__vantel.resolve(msg.id, ok, value);
    const handler = this.handlers[msg.cmd];
    // Answers always come later, as from a real shell running the command off the window thread.
    Promise.resolve()
      .then(() => {
        if (!handler) throw new ShellFailure(`unknown command ${msg.cmd}`);
        return handler(msg.args);
      })
      .then(
        (value) => answer(true, value === undefined ? null : value),
        (e: unknown) => answer(false, e instanceof ShellFailure ? e.value : String(e)),
      );
  }
}

/** A compact token with the given payload (header and signature are placeholders). */
export function makeToken(payload: unknown, header = 'eyJhbGciOiJFZERTQSJ9'): string {
  const body = Buffer.from(JSON.stringify(payload), 'utf8').toString('base64url');
  return `${header}.${body}.c2ln`;
}
