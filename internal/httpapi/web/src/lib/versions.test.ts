import { describe, expect, it } from 'vitest';
import { maskCredentials, refChoices, versionsBuiltPerRef } from './versions';

describe('refChoices', () => {
  it('offers each ref once, by its name, or by the ref when several versions record it', () => {
    const forkA = { id: 3, name: '4.3 fork A', ref: '4.3-stable' };
    const stable = { id: 1, name: '4.3 stable', ref: '4.3-stable' };
    const older = { id: 2, name: '4.2 stable', ref: '4.2-stable' };
    expect(refChoices([forkA, older, stable])).toEqual([
      { ref: '4.3-stable', label: '4.3-stable' },
      { ref: '4.2-stable', label: '4.2 stable' }
    ]);
  });
});

describe('maskCredentials', () => {
  // The same cases as the server's own masking of repositories in its texts.
  it.each([
    ['https://example.com/x.git', 'https://example.com/x.git'],
    ['https://user:tok@example.com/x.git', 'https://xxxxx@example.com/x.git'],
    ['https://tok@example.com', 'https://xxxxx@example.com'],
    [
      "git clone --mirror -- https://a:b@h/r.git /m: fatal: unable to access 'https://a:b@h/r.git/': 403",
      "git clone --mirror -- https://xxxxx@h/r.git /m: fatal: unable to access 'https://xxxxx@h/r.git/': 403"
    ],
    ['ssh://git@host:22/r.git', 'ssh://xxxxx@host:22/r.git'],
    ['git@github.com:org/r.git', 'git@github.com:org/r.git'],
    ['file:///srv/r.git', 'file:///srv/r.git'],
    ['https://h/p?u=a@b', 'https://h/p?u=a@b'],
    ['https://u7:p@ss@h/r.git', 'https://xxxxx@h/r.git'],
    ['', '']
  ])('%s', (input, want) => {
    expect(maskCredentials(input)).toBe(want);
  });
});

describe('versionsBuiltPerRef', () => {
  it('keeps the lowest id of each ref in list order, with the flag of any version of its ref', () => {
    const fork = { id: 3, ref: '4.3-stable', is_default: true };
    const stable = { id: 1, ref: '4.3-stable', is_default: false };
    const older = { id: 2, ref: '4.2-stable', is_default: false };
    expect(versionsBuiltPerRef([fork, stable, older])).toEqual([{ ...stable, is_default: true }, older]);
    expect(versionsBuiltPerRef([older, stable])).toEqual([older, stable]);
  });
});
