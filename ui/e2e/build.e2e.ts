import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { expect, test } from '@playwright/test';

const DIST = fileURLToPath(new URL('../dist/', import.meta.url));

function files(dir: string, prefix = ''): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(`${dir}${e.name}/`, `${prefix}${e.name}/`) : [`${prefix}${e.name}`],
  );
}

test('the build is one document, one style sheet and one script, linked relatively', () => {
  expect(files(DIST).sort()).toEqual(['assets/index.css', 'assets/index.js', 'index.html']);
  const html = readFileSync(`${DIST}index.html`, 'utf8');
  expect(html).toContain('<html lang="ru">');
  expect(html).toContain('<title>VANTEL VPN</title>');
  expect(html).toContain('<div id="root"></div>');
  expect(html).toMatch(/src="\.\/assets\/index\.js"/);
  expect(html).toMatch(/href="\.\/assets\/index\.css"/);
  expect(html).not.toMatch(/(src|href)="\//);
});
