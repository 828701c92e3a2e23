import { afterEach, describe, expect, it, vi } from 'vitest';
import { CommandError, NO_SHELL_MESSAGE, appVersion, errorText, invoke, listen } from './bridge';

type W = { webkit?: unknown; chrome?: unknown; __vantel: { resolve(id: number, ok: boolean, v: unknown): void; emit(e: string, p: unknown): void } };
const w = window as unknown as W;

afterEach(() => {
  delete w.webkit;
  delete w.chrome;
});

function captureWebkit() {
  const sent: string[] = [];
  w.webkit = { messageHandlers: { vantel: { postMessage: (t: string) => sent.push(t) } } };
  return sent;
}

describe('invoke', () => {
  it('posts {"id","cmd","args"} and resolves with the answer of its own id', async () => {
    const sent = captureWebkit();
    const a = invoke('fetch_voucher_servers', { jwt: 'x.y' });
    const b = invoke('get_status');
    const [ma, mb] = sent.map((t) => JSON.parse(t));
    expect(ma).toEqual({ id: ma.id, cmd: 'fetch_voucher_servers', args: { jwt: 'x.y' } });
    expect(mb).toEqual({ id: mb.id, cmd: 'get_status', args: {} });
    expect(ma.id).not.toBe(mb.id);
    // Answers may come in any order.
    w.__vantel.resolve(mb.id, true, 'connected');
    w.__vantel.resolve(ma.id, true, [{ endpoint: 'a:1' }]);
    await expect(b).resolves.toBe('connected');
    await expect(a).resolves.toEqual([{ endpoint: 'a:1' }]);
  });

  it.each([
    ['a text', 'dial 1.2.3.4:443: refused', 'dial 1.2.3.4:443: refused'],
    ['an object', { code: 5 }, '{"code":5}'],
    ['null', null, 'null'],
  ])('rejects with a CommandError carrying the failure text (%s)', async (_name, value, text) => {
    const sent = captureWebkit();
    const p = invoke('send_command', { cmd: { type: 'disconnect' } });
    w.__vantel.resolve(JSON.parse(sent[0]).id, false, value);
    const err = await p.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect((err as CommandError).message).toBe(text);
    expect((err as CommandError).detail).toEqual(value);
  });

  it('ignores answers for unknown or already answered ids', async () => {
    const sent = captureWebkit();
    const p = invoke('version');
    const id = JSON.parse(sent[0]).id;
    w.__vantel.resolve(id + 1000, true, 'wrong');
    w.__vantel.resolve(id, true, '1.2.0');
    w.__vantel.resolve(id, false, 'late duplicate');
    await expect(p).resolves.toBe('1.2.0');
  });

  it('uses the WebView2 channel when WebKit is absent', async () => {
    const sent: string[] = [];
    w.chrome = { webview: { postMessage: (t: string) => sent.push(t) } };
    const p = appVersion();
    w.__vantel.resolve(JSON.parse(sent[0]).id, true, '1.2.0');
    await expect(p).resolves.toBe('1.2.0');
    expect(JSON.parse(sent[0]).cmd).toBe('version');
  });

  it('fails clearly when no shell is present', async () => {
    await expect(invoke('get_status')).rejects.toThrow(NO_SHELL_MESSAGE);
  });

  it('turns a throwing native handler into a rejection', async () => {
    w.webkit = { messageHandlers: { vantel: { postMessage: () => { throw new Error('handler gone'); } } } };
    await expect(invoke('get_status')).rejects.toThrow('handler gone');
  });
});

describe('listen', () => {
  it('delivers payloads until stopped, and one failing handler does not stop the others', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: unknown[] = [];
    const stopBad = listen('vpn_event', () => {
      throw new Error('boom');
    });
    const stop = listen('vpn_event', (p) => got.push(p));
    w.__vantel.emit('vpn_event', { event: 'state', state: 'connecting' });
    w.__vantel.emit('update_progress', { downloaded: 1, total: 2 });
    stop();
    w.__vantel.emit('vpn_event', { event: 'state', state: 'connected' });
    stopBad();
    expect(got).toEqual([{ event: 'state', state: 'connecting' }]);
  });

  it('ignores events nobody listens to', () => {
    expect(() => w.__vantel.emit('nobody', 1)).not.toThrow();
  });
});

describe('errorText', () => {
  it.each([
    ['plain', 'plain'],
    [new Error('from error'), 'from error'],
    [undefined, 'undefined'],
    [42, '42'],
    [{ a: [1] }, '{"a":[1]}'],
  ])('%j → %s', (value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it('survives a circular object', () => {
    const o: Record<string, unknown> = {};
    o.self = o;
    expect(errorText(o)).toBe('[object Object]');
  });
});
