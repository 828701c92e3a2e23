// The only module that knows how the page talks to the app shell.
//
// A command goes out as the JSON text {"id":N,"cmd":name,"args":{...}} to the
// native handler "vantel" (WebKitGTK or WebView2); the shell answers by calling
// window.__vantel.resolve(N, ok, value) and delivers events through
// window.__vantel.emit(name, payload).

export type EventHandler = (payload: unknown) => void;

/** A command that the shell refused, or that could not be sent at all. */
export class CommandError extends Error {
  /** The value the shell failed with, as it arrived. */
  readonly detail: unknown;
  constructor(message: string, detail: unknown = message) {
    super(message);
    this.name = 'CommandError';
    this.detail = detail;
  }
}

export const NO_SHELL_MESSAGE = 'the app shell is not available: the page must run inside the VANTEL VPN window';

/** The plain text of any failure value: a text as it is, an error by its message. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e === undefined || e === null) return String(e);
  if (typeof e === 'object') {
    try {
      const json = JSON.stringify(e);
      if (json !== undefined) return json;
    } catch {
      // circular or otherwise unprintable: fall through
    }
  }
  return String(e);
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

interface NativeWindow {
  webkit?: { messageHandlers?: { vantel?: { postMessage(text: string): void } } };
  chrome?: { webview?: { postMessage(text: string): void } };
  __vantel?: { resolve(id: number, ok: boolean, value: unknown): void; emit(event: string, payload: unknown): void };
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<EventHandler>>();
let nextId = 1;

function nativePost(): ((text: string) => void) | null {
  const w = window as unknown as NativeWindow;
  const webkit = w.webkit?.messageHandlers?.vantel;
  if (webkit && typeof webkit.postMessage === 'function') return (text) => webkit.postMessage(text);
  const webview = w.chrome?.webview;
  if (webview && typeof webview.postMessage === 'function') return (text) => webview.postMessage(text);
  return null;
}

function resolveCall(id: number, ok: boolean, value: unknown): void {
  const call = pending.get(id);
  if (!call) return; // unknown or already answered: nothing waits for it
  pending.delete(id);
  if (ok) call.resolve(value);
  else call.reject(new CommandError(errorText(value), value));
}

function emitEvent(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      // One faulty handler must not keep the event from the others.
      console.error(`[vantelui] handler of ${event} failed:`, e);
    }
  }
}

/** Calls a named command of the shell; resolves with its answer, rejects with a CommandError. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const post = nativePost();
  if (!post) return Promise.reject(new CommandError(NO_SHELL_MESSAGE, null));
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      post(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(new CommandError(errorText(e), e));
    }
  });
}

/** Subscribes to a shell event; the returned function ends the subscription. */
export function listen(event: string, handler: EventHandler): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  // Wrap so that subscribing the same function twice gives two independent subscriptions.
  const entry: EventHandler = (payload) => handler(payload);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

/** The app's version text, from the shell's built-in "version" command. */
export async function appVersion(): Promise<string> {
  const v = await invoke('version');
  return typeof v === 'string' ? v : errorText(v);
}

/** Installs the entry points that the shell calls. Runs once when the module loads. */
export function installBridge(): void {
  const w = window as unknown as NativeWindow;
  w.__vantel = { resolve: resolveCall, emit: emitEvent };
}

installBridge();
