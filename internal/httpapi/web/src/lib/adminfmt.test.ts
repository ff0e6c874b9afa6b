import { describe, expect, it } from 'vitest';
import {
  GIT_REF_PATTERN,
  REPOSITORY_PATTERN,
  boundText,
  minimumPrefill,
  minorsOf,
  quotaText,
  suggestionBoundText,
  tokenBody
} from './adminfmt';

describe('boundText', () => {
  it.each([
    [{}, ''],
    [{ min_godot_major: 4, min_godot_minor: 2 }, '4.2 or newer'],
    [{ min_godot_major: 4, min_godot_minor: 0, max_godot_major: 4 }, '4.x only'],
    [{ min_godot_major: 4, min_godot_minor: 3, max_godot_major: 4, max_godot_minor: 3 }, '4.3 only'],
    [{ min_godot_major: 4, min_godot_minor: 1, max_godot_major: 4, max_godot_minor: 3 }, '4.1 to 4.3'],
    [{ min_godot_major: 3, min_godot_minor: 5, max_godot_major: 4 }, '3.5 to 4.x'],
    [{ min_godot_major: 4, min_godot_minor: 2, max_godot_major: 4 }, '4.2 to 4.x']
  ])('%j', (r, want) => expect(boundText(r)).toBe(want));

  it.each([
    [{ min_godot: '4.1', max_godot: '4.3' }, '4.1 to 4.3'],
    [{ min_godot: '4.1' }, '4.1 or newer'],
    [{ max_godot: '3.x' }, '3.x or older'],
    [{}, '']
  ])('suggestion %j', (s, want) => expect(suggestionBoundText(s)).toBe(want));
});

describe('tokens', () => {
  it.each([
    [undefined, 'unlimited'],
    [{ unlimited: true, limit: -1 }, 'unlimited'],
    [{ unlimited: false, limit: 0, used: 0, window: '24h0m0s' }, 'may not build'],
    [{ unlimited: false, limit: 20, used: 3, window: '24h0m0s' }, '3 / 20 per 24 h'],
    [{ unlimited: false, limit: 5, used: 0, window: '1h30m0s' }, '0 / 5 per 1 h 30 min']
  ])('quota %j', (q, want) => expect(quotaText(q)).toBe(want));

  it.each([
    ['unlimited', { name: 'ci', is_admin: false }],
    ['none', { name: 'ci', is_admin: false, build_quota: 0, quota_window: '12h' }],
    ['limited', { name: 'ci', is_admin: false, build_quota: 5, quota_window: '12h' }]
  ] as const)('issue body with %s allowance', (allowance, want) => {
    expect(tokenBody({ name: 'ci', isAdmin: false, allowance, count: 5, window: ' 12h ' })).toEqual(want);
  });
});

describe('engine minors', () => {
  it('lists each minor once, sorted as text, newest text first', () => {
    const v = [
      { major: 4, minor: 3 },
      { major: 4, minor: 10 },
      { major: 4, minor: 3 },
      { major: 4, minor: 9 }
    ];
    expect(minorsOf(v)).toEqual(['4.9', '4.3', '4.10']);
  });

  it('prefills the minimum editor from the first suggestion with a minimum', () => {
    expect(minimumPrefill([{}, { min_godot: '4.2' }])).toEqual([4, 2]);
    expect(minimumPrefill([])).toEqual([4, 4]);
  });
});

describe('catalog field patterns', () => {
  // As the browser applies the pattern attribute: the whole value, with the v flag.
  const whole = (p: string) => new RegExp(`^(?:${p})$`, 'v');
  it.each([
    ['4.3-stable', true],
    ['refs/heads/main', true],
    ['v1.0', true],
    ['bad ref; rm -rf', false],
    ['-x', false],
    ['a'.repeat(128), true],
    ['a'.repeat(129), false]
  ])('ref %s', (v, ok) => expect(whole(GIT_REF_PATTERN).test(v)).toBe(ok));
  it.each([
    ['https://github.com/godotengine/godot.git', true],
    ['git@github.com:godotengine/godot.git', true],
    ['ssh://git@example.com/x.git', true],
    ['file:///srv/godot', true],
    ['/srv/git/godot', true],
    ['not a url', false],
    ['relative/path', false],
    ['ext::sh -c x', false],
    ['--upload-pack=x', false],
    ['-oProxyCommand=x@host:path', false],
    ['ssh://-oProxyCommand=x/y', false]
  ])('repository %s', (v, ok) => expect(whole(REPOSITORY_PATTERN).test(v)).toBe(ok));
});
