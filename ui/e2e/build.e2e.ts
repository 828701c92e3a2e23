import { readdirSync, readFileSync, statSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, test } from '@playwright/test';

const DIST = fileURLToPath(new URL('../dist/', import.meta.url));

function files(dir: string, prefix = ''): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(`${dir}${e.name}/`, `${prefix}${e.name}/`) : [`${prefix}${e.name}`],
  );
}

test('the build is one document, one style sheet and one script, linked relatively, and the flags', () => {
  const all = files(DIST).sort();
  const flags = all.filter((f) => f.startsWith('flags/'));
  expect(all.filter((f) => !f.startsWith('flags/'))).toEqual(['assets/index.css', 'assets/index.js', 'index.html']);
  for (const f of flags) expect(f).toMatch(/^flags\/[A-Z]{2}\.svg$/);
  expect(flags).toEqual(expect.arrayContaining(['flags/NL.svg', 'flags/DE.svg', 'flags/FI.svg', 'flags/GB.svg', 'flags/US.svg']));
  // Drawn for the page and small: the whole set under 30 KB, nothing that loads more.
  const bytes = flags.reduce((n, f) => n + statSync(`${DIST}${f}`).size, 0);
  expect(bytes).toBeLessThan(30 * 1024);
  for (const f of flags) expect(readFileSync(`${DIST}${f}`, 'utf8')).not.toMatch(/href|<script|<image|url\(/i);
  const html = readFileSync(`${DIST}index.html`, 'utf8');
  expect(html).toContain('<html lang="ru">');
  expect(html).toContain('<title>VANTEL VPN</title>');
  expect(html).toContain('<div id="root"></div>');
  expect(html).toMatch(/src="\.\/assets\/index\.js"/);
  expect(html).toMatch(/href="\.\/assets\/index\.css"/);
  expect(html).not.toMatch(/(src|href)="\//);
});
