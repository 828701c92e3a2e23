import { describe, expect, it } from 'vitest';
import { makeToken } from '../test/fakeShell';
import { cacheId, formatShortDate, readPayload } from './voucher';
import { readJson } from './storage';

const b64url = (s: string) => Buffer.from(s, 'utf8').toString('base64url');

describe('readPayload', () => {
  it.each([
    ['three parts', makeToken({ name: 'Home' }), { name: 'Home' }],
    ['two parts', `h.${b64url('{"exp":5}')}`, { exp: 5 }],
    ['four parts read the second', `h.${b64url('{"a":1}')}.s.t`, { a: 1 }],
    ['Cyrillic name through UTF-8', makeToken({ name: 'Мой ваучер' }), { name: 'Мой ваучер' }],
    // "?>" encodes to "Pz4" in Base64url with "-" / "_" where "+" / "/" would stand.
    ['URL-safe alphabet', `h.${b64url('{"k":"?>?~"}')}.s`, { k: '?>?~' }],
    ['padding kept', `h.${Buffer.from('{"p":1}').toString('base64')}.s`, { p: 1 }],
  ])('reads %s', (_name, token, payload) => {
    expect(readPayload(token)).toEqual(payload);
  });

  it.each([
    ['no dot', 'justtext'],
    ['not Base64', 'h.@@@.s'],
    ['not JSON', `h.${b64url('hello')}.s`],
    ['not UTF-8', `h.${Buffer.from([0xff, 0xfe, 0x7b]).toString('base64url')}.s`],
    ['JSON that is not an object', `h.${b64url('[1,2]')}.s`],
    ['JSON null', `h.${b64url('null')}.s`],
    ['empty middle', 'h..s'],
  ])('gives nothing for %s', (_name, token) => {
    expect(readPayload(token)).toBeNull();
  });
});

describe('cacheId', () => {
  const header = 'eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9'; // longer than 32 characters
  it.each([
    ['the voucherId', makeToken({ voucherId: 'v-17' }), 'v-17'],
    ['32 characters when voucherId is empty', makeToken({ voucherId: '' }, header), header.slice(0, 32)],
    ['32 characters when voucherId is not a text', makeToken({ voucherId: 7 }, header), header.slice(0, 32)],
    ['32 characters of an unreadable token', `${header}.@@@.x`, header.slice(0, 32)],
    ['the whole of a short token', 'short', 'short'],
  ])('is %s', (_name, token, id) => {
    expect(cacheId(token)).toBe(id);
  });
});

describe('formatShortDate', () => {
  it('uses the numeric date of the language', () => {
    const exp = Date.UTC(2027, 2, 9, 12) / 1000;
    expect(formatShortDate(exp, 'en')).toBe('3/9/2027');
    expect(formatShortDate(exp, 'ru')).toBe('09.03.2027');
  });

  it('never throws for a moment beyond the calendar', () => {
    expect(formatShortDate(1e20, 'en')).toBe('100000000000000000000');
  });
});

describe('readJson', () => {
  it.each([
    ['absent', null, 'dflt'],
    ['empty', '', 'dflt'],
    ['not JSON', '{oops', 'dflt'],
    ['a number', '42', 42],
    ['an object', '{"a":[1]}', { a: [1] }],
    ['a string', '"x"', 'x'],
  ])('%s', (_name, stored, result) => {
    if (stored !== null) window.localStorage.setItem('vantel_k', stored);
    expect(readJson('vantel_k', 'dflt')).toEqual(result);
  });
});
