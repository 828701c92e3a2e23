import { test as base, expect, type Page } from '@playwright/test';
import { fileURLToPath } from 'node:url';

const FAKE_SHELL = fileURLToPath(new URL('./fake-shell.js', import.meta.url));
// The flag-image service the page was built with; its requests are answered here.
export const FLAG_HOST = 'flagsapi.com';

export interface ShellConfig {
  status?: string;
  connectDelayMs?: number;
  servers?: unknown[];
  update?: unknown;
  version?: string;
  /** Makes every send_command fail with this text. */
  sendError?: string;
}

const STRIPES: Record<string, [string, string, string]> = {
  NL: ['#ae1c28', '#ffffff', '#21468b'],
  DE: ['#000000', '#dd0000', '#ffcc00'],
  FI: ['#ffffff', '#003580', '#ffffff'],
};

/** A three-stripe stand-in for a flag; codes without stripes answer 404 so the letters show. */
function flagSvg(code: string): string | null {
  const s = STRIPES[code];
  if (!s) return null;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="22" fill="${s[0]}"/><rect y="21" width="64" height="22" fill="${s[1]}"/><rect y="42" width="64" height="22" fill="${s[2]}"/></svg>`;
}

export function b64url(text: string): string {
  return Buffer.from(text, 'utf8').toString('base64url');
}

export function token(payload: unknown): string {
  return `eyJhbGciOiJFZERTQSJ9.${b64url(JSON.stringify(payload))}.c2lnbmF0dXJl`;
}

export const test = base.extend<{ outside: string[]; openPage: (opts: { shell?: ShellConfig; storage?: Record<string, string> }) => Promise<Page> }>({
  outside: async ({}, use) => {
    await use([]);
  },
  openPage: async ({ page, outside }, use) => {
    await page.route('**/*', async (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === '127.0.0.1') return route.continue();
      if (url.hostname === FLAG_HOST) {
        const code = url.pathname.split('/')[1] ?? '';
        const svg = flagSvg(code);
        return svg ? route.fulfill({ status: 200, contentType: 'image/svg+xml', body: svg }) : route.fulfill({ status: 404, body: '' });
      }
      outside.push(url.href);
      return route.abort();
    });
    await use(async ({ shell = {}, storage = {} }) => {
      await page.addInitScript(
        ({ shell, storage }) => {
          // Seed once: a reload must see what the page itself stored.
          if (!sessionStorage.getItem('seeded')) {
            sessionStorage.setItem('seeded', '1');
            localStorage.clear();
            for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
          }
          (window as unknown as { __fakeShellConfig: unknown }).__fakeShellConfig = shell;
        },
        { shell, storage },
      );
      await page.addInitScript({ path: FAKE_SHELL });
      await page.goto('./');
      return page;
    });
    expect(outside, 'requests that left loopback').toEqual([]);
  },
});

export { expect };

export async function shellCalls(page: Page, cmd: string): Promise<unknown[]> {
  return page.evaluate((c) => (window as unknown as { __fakeShell: { calls: { cmd: string; args: unknown }[] } }).__fakeShell.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
}
