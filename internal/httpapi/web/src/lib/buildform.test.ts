import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  DRAFT_KEY,
  OLD_DRAFT_KEY,
  SUBMISSION_KEY,
  buildBody,
  clientChecks,
  fieldForMessage,
  forgetSubmission,
  newIdempotencyKey,
  readDraft,
  reconcileOptions,
  reconcilePicked,
  resolveModules,
  submissionFor,
  type ModuleEntry,
  type RequestBody
} from './buildform';

const catalog: ModuleEntry[] = [
  { name: 'app', default_version: '2.0', version: '2.0', versions: [{ version: '2.0', requires: ['lib'] }, { version: '1.0' }] },
  { name: 'lib', default_version: '1.1', version: '1.1', versions: [{ version: '1.1', requires: ['base'] }] },
  { name: 'base', default_version: '0.1', version: '0.1', versions: [{ version: '0.1' }] },
  { name: 'edge', default_version: '', version: '', versions: [{ version: 'main', moving: true }] },
  { name: 'broken', default_version: '1', version: '1', versions: [{ version: '1', requires: ['ghost'] }] },
  { name: 'ping', default_version: '1', version: '1', versions: [{ version: '1', requires: ['pong'] }] },
  { name: 'pong', default_version: '1', version: '1', versions: [{ version: '1', requires: ['ping'] }] },
  { name: 'plain', version: '3.0', default_version: '3.0', requires: ['base'] }
];

describe('resolveModules', () => {
  it('pulls in requirements breadth-first and records who implied them', () => {
    const r = resolveModules(catalog, new Map([['app', '']]));
    expect([...r.selected].sort()).toEqual(['app', 'base', 'lib']);
    expect(Object.fromEntries(r.impliedBy)).toEqual({ lib: ['app'], base: ['app'] });
    expect(Object.fromEntries(r.resolved)).toEqual({ app: '2.0', lib: '1.1', base: '0.1' });
    expect(r.missing).toEqual([]);
    expect(r.cycle).toBe(false);
  });

  it('follows the chosen version, not the default', () => {
    const r = resolveModules(catalog, new Map([['app', '1.0']]));
    expect([...r.selected]).toEqual(['app']);
  });

  it('a picked module is never listed as implied', () => {
    const r = resolveModules(catalog, new Map([['app', ''], ['lib', '']]));
    expect(Object.fromEntries(r.impliedBy)).toEqual({ base: ['app', 'lib'] });
  });

  it.each([
    ['a branch-only module without a version', new Map([['edge', '']]), { needsVersion: ['edge'] }],
    ['a requirement the catalog does not list', new Map([['broken', '']]), { missing: ['ghost'] }],
    ['a requirement cycle', new Map([['ping', '']]), { cycle: true }],
    ['a module without offers stands for itself', new Map([['plain', '']]), { needsVersion: [], missing: [] }]
  ])('%s', (_n, picked, want) => {
    expect(resolveModules(catalog, picked)).toMatchObject(want);
  });
});

const body = (over: Partial<RequestBody> = {}): RequestBody => ({
  godot_ref: '4.3-stable',
  platform: 'linuxbsd',
  arch: 'x86_64',
  target: 'editor',
  precision: 'single',
  ...over
});

describe('clientChecks', () => {
  it.each([
    [{ godot_ref: '' }, 'godot_ref', 'godot_ref is required'],
    [{ godot_ref: '-bad' }, 'godot_ref', 'godot_ref "-bad" is not a valid git ref'],
    [{ platform: 'android' }, 'platform', 'unsupported platform "android"'],
    [{ platform: 'windows', arch: 'arm64' }, 'arch', 'platform "windows" does not support arch "arm64"'],
    [{ runtime: 'jvm' }, 'runtime', 'unsupported runtime "jvm"'],
    [{ target: 'server' }, 'target', 'unsupported target "server"'],
    [{ precision: 'half' }, 'precision', 'unsupported precision "half"'],
    [{ modules: [{ name: 'Bad' }] }, 'modules', 'module name "Bad" is not a valid module identifier'],
    [{ modules: [{ name: 'a' }, { name: 'a' }] }, 'modules', 'module "a" listed more than once'],
    [{ modules: [{ name: 'a', version: '1', ref: 'x' }] }, 'modules', 'module "a": give either a version or a ref, not both'],
    [{ extra_scons: ['use lto'] }, 'extra_scons', 'extra_scons "use lto" must be a plain key=value argument'],
    [{ extra_scons: ['platform=web'] }, 'extra_scons', 'extra_scons "platform" overrides a pipeline-managed setting']
  ])('%j', (over, field, message) => {
    expect(clientChecks(body(over))).toEqual([{ field, message }]);
  });

  it('passes a sound request', () => {
    expect(clientChecks(body({ runtime: 'mono', modules: [{ name: 'a', version: '1.0' }], extra_scons: ['lto=full'] }))).toEqual([]);
  });
});

describe('fieldForMessage', () => {
  it.each([
    ['unknown godot_ref 9.9', 'godot_ref'],
    ['platform "macos" does not support runtime "x"', 'runtime'],
    ['Godot 4.3 does not offer: fmod', 'modules'],
    ['extra_scons "x" must be a plain key=value argument', 'extra_scons'],
    ['queue is full', null]
  ])('%s', (message, field) => expect(fieldForMessage(message)).toBe(field));
});

describe('reconciling a new catalog', () => {
  it('keeps valid option values and takes defaults for the rest', () => {
    const defs = [
      { key: 'enable_3d', kind: 'boolean', default: true },
      { key: 'lto', kind: 'enum', default: 'none', values: ['none', 'full'] },
      { key: 'optimize', kind: 'enum', default: 'speed', values: ['speed', 'size'] }
    ];
    expect(reconcileOptions(defs, { enable_3d: 'yes', lto: 'full', optimize: 'fast', gone: 1 })).toEqual({
      enable_3d: true,
      lto: 'full',
      optimize: 'speed'
    });
  });

  it('drops modules no longer listed and resets labels no longer offered', () => {
    const r = reconcilePicked(catalog, new Map([['app', '3.0'], ['lib', '1.1'], ['gone', '']]));
    expect(Object.fromEntries(r.picked)).toEqual({ app: '', lib: '1.1' });
    expect(r.dropped).toEqual(['gone']);
    expect(r.revised).toEqual(['app 3.0']);
  });
});

describe('buildBody', () => {
  const form = {
    revision: 'r1',
    options: { enable_3d: true },
    platform: 'macos',
    arch: 'arm64',
    runtime: 'standard',
    target: 'editor',
    precision: 'single',
    selected: ['lib', 'app'],
    resolved: new Map([['app', '2.0']]),
    disableDefaultModules: false,
    extraScons: ' lto=full \n\n'
  };

  it('orders the keys and leaves out what does not apply, for a version with an id', () => {
    const b = buildBody({ ...form, version: { id: 7, name: 'G', ref: '4.3', major: 4, minor: 3 } });
    expect(JSON.stringify(b)).toBe(
      '{"godot_ref":"4.3","godot_version_id":7,"catalog_revision":"r1","options":{"enable_3d":true},' +
        '"platform":"macos","arch":"arm64","target":"editor","precision":"single",' +
        '"modules":[{"name":"app","version":"2.0"},{"name":"lib"}]}'
    );
  });

  it('sends extra arguments, a non-standard runtime and the default-modules switch without one', () => {
    const b = buildBody({ ...form, selected: [], runtime: 'mono', disableDefaultModules: true, version: { name: 'G', ref: '4.3', major: 4, minor: 3 } });
    expect(JSON.stringify(b)).toBe(
      '{"godot_ref":"4.3","platform":"macos","arch":"arm64","runtime":"mono","target":"editor",' +
        '"precision":"single","disable_default_modules":true,"extra_scons":["lto=full"]}'
    );
  });
});

describe('browser storage', () => {
  afterEach(() => {
    localStorage.clear();
    forgetSubmission();
    vi.unstubAllGlobals();
  });

  it('reads an older draft once and removes its key', () => {
    localStorage.setItem(OLD_DRAFT_KEY, JSON.stringify({ godot_ref: '4.2' }));
    expect(readDraft()).toEqual({ godot_ref: '4.2' });
    expect(localStorage.getItem(OLD_DRAFT_KEY)).toBeNull();
    localStorage.setItem(DRAFT_KEY, '{broken');
    expect(readDraft()).toBeNull();
  });

  it('reuses the idempotency key while the request text is unchanged, also after a reload', () => {
    const first = submissionFor('{"a":1}');
    expect(submissionFor('{"a":1}').key).toBe(first.key);
    forgetSubmission(null); // a reload: memory gone, storage kept
    expect(submissionFor('{"a":1}').key).toBe(first.key);
    expect(submissionFor('{"a":2}').key).not.toBe(first.key);
    expect(JSON.parse(localStorage.getItem(SUBMISSION_KEY)!).spec).toBe('{"a":2}');
  });

  it('draws keys without randomUUID where the page is not a secure context', () => {
    const real = globalThis.crypto;
    vi.stubGlobal('crypto', { getRandomValues: real.getRandomValues.bind(real) });
    expect(newIdempotencyKey()).toMatch(/^[A-Za-z0-9_-]{16,128}$/);
  });
});
