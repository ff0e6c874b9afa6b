import { describe, expect, it } from 'vitest';
import {
  MASKED_REPOSITORY_TEXT,
  formPreselection,
  maskCredentials,
  refChoices,
  repositoryToSave,
  successorOnDelete,
  versionsBuiltPerRef
} from './versions';

describe('refChoices', () => {
  it('offers each ref once by its name, and a shared ref by the ref and then by each version', () => {
    const forkA = { id: 3, name: '4.3 fork A', ref: '4.3-stable' };
    const stable = { id: 1, name: '4.3 stable', ref: '4.3-stable' };
    const older = { id: 2, name: '4.2 stable', ref: '4.2-stable' };
    expect(refChoices([forkA, older, stable])).toEqual([
      { key: '4.3-stable', ref: '4.3-stable', label: '4.3-stable, every version' },
      { key: '4.3-stable#3', ref: '4.3-stable', version_id: 3, label: '4.3 fork A' },
      { key: '4.3-stable#1', ref: '4.3-stable', version_id: 1, label: '4.3 stable' },
      { key: '4.2-stable', ref: '4.2-stable', label: '4.2 stable' }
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
    // The authority ends at a query or a fragment right after the host too.
    ['https://h?u=a@b', 'https://h?u=a@b'],
    ['https://h#u=a@b', 'https://h#u=a@b'],
    ['https://u:p@h?next=a@b', 'https://xxxxx@h?next=a@b'],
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

// A token deployment's list where a fork shares 4.3-stable with the older stable version.
const stable = { id: 1, name: '4.3 stable', ref: '4.3-stable', repo: 'https://example.com/godot.git', is_default: false };
const older = { id: 2, name: '4.2 stable', ref: '4.2-stable', is_default: false };
const fork = { id: 5, name: '4.3 fork', ref: '4.3-stable', repo: 'https://u:p@fork.example/godot.git', is_default: true };
const fork2 = { id: 7, name: '4.3 fork 2', ref: '4.3-stable', is_default: false };

describe('formPreselection', () => {
  it.each([
    ['a token deployment offers a flagged fork as the older version of its ref', [fork, stable, older], false, stable],
    ['an anonymous deployment offers the fork itself', [fork, stable, older], true, fork],
    ['nothing flagged: the first listed', [older, { ...fork, is_default: false }, stable], false, older],
    ['no versions', [], false, undefined]
  ])('%s', (_name, list, anonymous, want) => {
    expect(formPreselection(list, anonymous)?.id).toBe(want?.id);
  });
});

describe('successorOnDelete', () => {
  it.each([
    ['the oldest of a shared ref hands it to the next oldest', [fork2, fork, stable, older], stable, false, fork],
    ['a newer version of a shared ref hands nothing on', [fork2, fork, stable, older], fork, false, undefined],
    ['a ref of its own', [fork, stable, older], older, false, undefined],
    ['an anonymous deployment names versions by id', [fork, stable, older], stable, true, undefined]
  ])('%s', (_name, list, v, anonymous, want) => {
    expect(successorOnDelete(list, v, anonymous)?.id).toBe(want?.id);
  });
});

describe('repositoryToSave', () => {
  const stored = 'https://u7:secret@127.0.0.1:4001/engine.git';
  it.each([
    ['an unchanged masked field keeps the stored credentials', 'https://xxxxx@127.0.0.1:4001/engine.git ', stored, { repo: stored }],
    ['a changed field with the mask is refused', 'https://xxxxx@127.0.0.1:4002/engine.git', stored, { error: MASKED_REPOSITORY_TEXT }],
    ['the mask typed into a new version is refused', 'https://xxxxx@example.com/r.git', undefined, { error: MASKED_REPOSITORY_TEXT }],
    ['credentials typed anew are sent', 'https://u7:new@127.0.0.1:4002/engine.git', stored, { repo: 'https://u7:new@127.0.0.1:4002/engine.git' }],
    ['cleared credentials are sent without any', 'https://127.0.0.1:4002/engine.git', stored, { repo: 'https://127.0.0.1:4002/engine.git' }],
    ['an emptied field uses the configured repository', ' ', stored, { repo: '' }],
    ['a repository without credentials, changed', '/srv/other.git', '/srv/engine.git', { repo: '/srv/other.git' }],
    ['a user whose name only starts like the mask', 'https://xxxxxy@h/r.git', stored, { repo: 'https://xxxxxy@h/r.git' }]
  ])('%s', (_name, typed, was, want) => {
    expect(repositoryToSave(typed, was)).toEqual(want);
  });
});
