import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { NETWORK_MESSAGE } from './api';
import {
  ADMISSION_EVERY_MS,
  BuildForm,
  LOOKUP_DELAY_MS,
  OUTSTANDING_TEXT,
  WAIT_CATALOG_TEXT,
  needsVersionText
} from './buildform.svelte';
import { DRAFT_KEY, SUBMISSION_KEY } from './buildform';

const v43 = { id: 7, name: '4.3 stable', ref: '4.3-stable', major: 4, minor: 3, default: true };
const v42 = { id: 6, name: '4.2 stable', ref: '4.2-stable', major: 4, minor: 2 };
const catalog = {
  revision: 'r1',
  modules: [
    { name: 'alpha', default_version: '1.0', version: '1.0', versions: [{ version: '1.0' }] },
    { name: 'edge', default_version: '', version: '', versions: [{ version: 'main', moving: true }] }
  ],
  options: [
    { key: 'enable_3d', kind: 'boolean', default: true },
    { key: 'vulkan', kind: 'boolean', default: true },
    { key: 'opengl3', kind: 'boolean', default: true }
  ]
};

function json(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status });
}

// A fake server answering by method and path (without the query); calls are recorded with their
// bodies.
function fakeServer(routes: Record<string, () => Response | Promise<Response>>) {
  const calls: { route: string; body: unknown }[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      const route = `${init?.method ?? 'GET'} ${url.split('?')[0]}`;
      calls.push({ route, body: init?.body ? JSON.parse(String(init.body)) : undefined });
      const h = routes[route];
      if (!h) throw new Error(`unexpected ${route}`);
      return h();
    })
  );
  return calls;
}

// A form whose catalog for 4.3 on linuxbsd/x86_64 is loaded, so that it may submit.
async function loadedForm(): Promise<BuildForm> {
  const form = new BuildForm();
  form.versions = [v43];
  form.selectedKey = '7';
  await form.loadCatalog(v43, form.currentKey, { platform: 'linuxbsd', arch: 'x86_64', runtime: 'standard' });
  expect(form.canSubmit).toBe(true);
  return form;
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe('target narrowing', () => {
  it.each([
    ['an arch the platform cannot build', { platform: 'windows', arch: 'universal' }, { arch: 'x86_64', runtime: 'standard' }, 'windows cannot build universal; switched to x86_64.', ''],
    ['an unknown runtime', { platform: 'linuxbsd', runtime: 'bogus' }, { arch: 'x86_64', runtime: 'standard' }, '', 'linuxbsd/x86_64 cannot build bogus; switched to Standard.'],
    ['a buildable choice, which clears older notices', { platform: 'macos', arch: 'arm64' }, { arch: 'arm64', runtime: 'standard' }, '', '']
  ])('%s', (_n, set, want, archNotice, runtimeNotice) => {
    const form = new BuildForm();
    form.archNotice = 'old';
    form.runtimeNotice = 'old';
    Object.assign(form, set);
    form.targetChanged();
    expect({ arch: form.arch, runtime: form.runtime }).toEqual(want);
    expect([form.archNotice, form.runtimeNotice]).toEqual([archNotice, runtimeNotice]);
  });
});

describe('submit', () => {
  it('sends nothing while the catalog is not loaded or a picked module has no version', async () => {
    const calls = fakeServer({ 'GET /api/v1/catalog/7': () => json(200, catalog) });
    const empty = new BuildForm();
    expect(await empty.submit(true, async () => {})).toBe(true);
    expect(empty.banner).toBe(WAIT_CATALOG_TEXT);

    const form = await loadedForm();
    form.togglePick('edge', true);
    expect(await form.submit(true, async () => {})).toBe(true);
    expect(form.banner).toBe(needsVersionText(['edge']));
    expect(calls.map((c) => c.route)).toEqual(['GET /api/v1/catalog/7']);
  });

  it.each([
    ['an editor without 3D', { target: 'editor', options: { enable_3d: false, vulkan: true, opengl3: true } }, { enable_3d: 'Editor builds require 3D. Enable it, or choose an export template.' }],
    ['no rendering backend', { target: 'template_release', options: { enable_3d: true, vulkan: false, opengl3: false } }, { opengl3: 'Enable at least one rendering backend.' }]
  ])('marks an option combination the engine cannot build: %s', async (_n, set, want) => {
    const calls = fakeServer({ 'GET /api/v1/catalog/7': () => json(200, catalog) });
    const form = await loadedForm();
    Object.assign(form, set);
    expect(await form.submit(true, async () => {})).toBe(true);
    expect(form.optionErrors).toEqual(want);
    expect(calls).toHaveLength(1);
  });

  it('sends the request once under its idempotency key and hands the new build on while still submitting', async () => {
    const calls = fakeServer({
      'GET /api/v1/catalog/7': () => json(200, catalog),
      'POST /api/v1/admin/builds': () => json(201, { id: 'B1', status: 'queued', spec: {} })
    });
    const form = await loadedForm();
    form.togglePick('alpha', true);
    const created: [string, boolean][] = [];
    expect(await form.submit(true, async (id) => created.push([id, form.submitting]))).toBe(false);
    expect(created).toEqual([['B1', true]]);
    expect(form.submitting).toBe(false);
    expect(calls[1].body).toMatchObject({ godot_version_id: 7, catalog_revision: 'r1', modules: [{ name: 'alpha', version: '1.0' }] });
    expect(localStorage.getItem(SUBMISSION_KEY)).toBeNull();
  });

  it.each([
    ['a field the server names', 400, 'unsupported arch "x"', { arch: 'unsupported arch "x"' }, '', 0],
    ['an unavailable catalog, even when it names a field', 503, 'unknown godot_ref "4.3-stable"', {}, 'unknown godot_ref "4.3-stable"', 0],
    ['a catalog changed under the form, which is loaded again', 409, 'catalog changed; reload the form', {}, 'catalog changed; reload the form', 1]
  ])('shows a refusal: %s', async (_n, status, message, fields, banner, reloads) => {
    fakeServer({
      'GET /api/v1/catalog/7': () => json(200, catalog),
      'POST /api/v1/admin/builds': () => json(status, { error: message })
    });
    const form = await loadedForm();
    expect(await form.submit(true, async () => {})).toBe(true);
    expect([form.fieldErrors, form.banner, form.reloadCount]).toEqual([fields, banner, reloads]);
    // The key stays for the next attempt at the same request.
    expect(localStorage.getItem(SUBMISSION_KEY)).not.toBeNull();
  });

  it('shows a visitor refused for a spent allowance the reason and the wait, and disables Build', async () => {
    let allowance = { remaining: 1, outstanding: false, queued: 0, capacity: 20, retry_after: 0 };
    const calls = fakeServer({
      'GET /healthz': () => json(200, { status: 'ok' }),
      // (the versions are shared between forms for a minute: the same list as the other tests)
      'GET /api/v1/godot-versions': () => json(200, { versions: [v43, v42] }),
      'GET /api/v1/admission-status': () => json(200, allowance),
      'GET /api/v1/catalog/7': () => json(200, catalog),
      'GET /api/v1/human-session': () => json(200, { enabled: true, verified: true, expires_in: 300 }),
      // Another tab used the last submission after this form read the allowance.
      'POST /api/v1/builds': () => {
        allowance = { remaining: 0, outstanding: false, queued: 1, capacity: 20, retry_after: 86223 };
        return new Response(JSON.stringify({ error: 'too many requests' }), {
          status: 429,
          headers: { 'Retry-After': '86223' }
        });
      }
    });
    const form = new BuildForm();
    form.start(true, () => new URLSearchParams());
    await vi.waitFor(() => expect(form.admission?.remaining).toBe(1));
    await vi.waitFor(() => expect(form.versionsLoaded).toBe(true));
    await form.loadCatalog(v43, form.currentKey, { platform: 'linuxbsd', arch: 'x86_64', runtime: 'standard' });
    expect([form.mayBuild(false), form.spent]).toEqual([true, false]);

    expect(await form.submit(false, async () => {})).toBe(true);
    form.stop();
    expect(form.banner).toBe('too many requests. Try again in 23 h 58 min.');
    await vi.waitFor(() => expect(form.admission?.remaining).toBe(0));
    expect([form.spent, form.mayBuild(false), form.mayBuild(true)]).toEqual([true, false, true]);
    // While the allowance admits nothing, a visitor's submit sends nothing.
    const posts = () => calls.filter((c) => c.route.startsWith('POST')).length;
    expect(posts()).toBe(1);
    expect(await form.submit(false, async () => {})).toBe(false);
    expect(posts()).toBe(1);
  });

  it.each([
    ["this browser's own build, which it may open", { outstanding_build: '01OWN' }, '01OWN'],
    ["another browser's build on the address", {}, '']
  ])('says a visitor refused for an outstanding build only that, with %s', async (_n, named, build) => {
    fakeServer({
      'GET /healthz': () => json(200, { status: 'ok' }),
      'GET /api/v1/godot-versions': () => json(200, { versions: [v43, v42] }),
      'GET /api/v1/admission-status': () =>
        json(200, { remaining: 2, outstanding: true, queued: 1, capacity: 20, retry_after: 0 }),
      'GET /api/v1/catalog/7': () => json(200, catalog),
      'GET /api/v1/human-session': () => json(200, { enabled: true, verified: true, expires_in: 300 }),
      'POST /api/v1/builds': () =>
        new Response(JSON.stringify({ error: 'too many requests', outstanding: true, ...named }), {
          status: 429,
          headers: { 'Retry-After': '60' }
        })
    });
    const form = new BuildForm();
    form.start(true, () => new URLSearchParams());
    await vi.waitFor(() => expect(form.versionsLoaded).toBe(true));
    await form.loadCatalog(v43, form.currentKey, { platform: 'linuxbsd', arch: 'x86_64', runtime: 'standard' });
    // (the allowance was read before the other build was submitted)
    form.admission = { remaining: 2, outstanding: false, queued: 0, capacity: 20 };
    expect(await form.submit(false, async () => {})).toBe(true);
    form.stop();
    // No Retry-After offered as a wait: the refusal lasts until that build ends.
    expect(form.banner).toBe(OUTSTANDING_TEXT);
    expect(form.outstanding).toEqual({ build });
    await vi.waitFor(() => expect(form.spent).toBe(true));
    // A later refusal of another kind is no longer about that build.
    form.admission = { remaining: 2, outstanding: false, queued: 0, capacity: 20 };
    vi.stubGlobal('fetch', async () => Promise.reject(new TypeError('Failed to fetch')));
    expect(await form.submit(false, async () => {})).toBe(true);
    expect(form.outstanding).toBeNull();
    expect(form.banner).not.toBe(OUTSTANDING_TEXT);
  });

  it('shows an unreachable server in the banner', async () => {
    fakeServer({
      'GET /api/v1/catalog/7': () => json(200, catalog),
      'POST /api/v1/admin/builds': () => Promise.reject(new TypeError('Failed to fetch'))
    });
    const form = await loadedForm();
    expect(await form.submit(true, async () => {})).toBe(true);
    expect(form.banner).toBe(NETWORK_MESSAGE);
  });
});

describe('start', () => {
  it('applies the draft, then the link, then narrows; an anonymous visitor\'s allowance is read every 30 s', async () => {
    vi.useFakeTimers();
    localStorage.setItem(
      DRAFT_KEY,
      JSON.stringify({ godot_ref: '4.2-stable', godot_version_id: 6, version_chosen: true, platform: 'macos', arch: 'universal', target: 'template_debug', precision: 'double' })
    );
    const calls = fakeServer({
      'GET /healthz': () => json(200, { status: 'ok' }),
      'GET /api/v1/godot-versions': () => json(200, { versions: [v43, v42] }),
      'GET /api/v1/admission-status': () => json(200, { remaining: 2, outstanding: false, queued: 0, capacity: 5 })
    });
    const form = new BuildForm();
    form.start(true, () => new URLSearchParams('platform=windows'));
    await vi.advanceTimersByTimeAsync(0);
    expect(form.versionsLoaded).toBe(true);
    expect([form.health, form.selectedKey, form.platform, form.arch, form.target, form.precision]).toEqual([
      'ok', '6', 'windows', 'x86_64', 'template_debug', 'double'
    ]);
    expect(form.archNotice).toBe('windows cannot build universal; switched to x86_64.');
    expect(form.admission?.remaining).toBe(2);

    const reads = () => calls.filter((c) => c.route === 'GET /api/v1/admission-status').length;
    expect(reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(ADMISSION_EVERY_MS - 1);
    expect(reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads()).toBe(2);
    form.stop();
    await vi.advanceTimersByTimeAsync(ADMISSION_EVERY_MS * 2);
    expect(reads()).toBe(2);
  });

  it('keeps the default version and says so when the draft\'s is gone', async () => {
    localStorage.setItem(DRAFT_KEY, JSON.stringify({ godot_ref: '4.1-stable', godot_version_id: 99, version_chosen: true, platform: 'linuxbsd', arch: 'arm64', target: 'editor' }));
    fakeServer({
      'GET /healthz': () => json(200, { status: 'ok' }),
      'GET /api/v1/godot-versions': () => json(200, { versions: [v43, v42] })
    });
    const form = new BuildForm();
    form.start(false, () => new URLSearchParams());
    await vi.waitFor(() => expect(form.versionsLoaded).toBe(true));
    expect([form.selectedKey, form.arch]).toEqual(['7', 'arm64']);
    expect(form.versionNotice).toBe('The saved version is no longer available. Please review your selections.');
  });
});

describe('draft', () => {
  const answers = {
    'GET /healthz': () => json(200, { status: 'ok' }),
    'GET /api/v1/godot-versions': () => json(200, { versions: [v43, v42] }),
    'GET /api/v1/catalog/7': () => json(200, catalog),
    'GET /api/v1/catalog/6': () => json(200, catalog),
    'POST /api/v1/builds/lookup': () => json(200, { builds: [] })
  };
  const draft = () => JSON.parse(localStorage.getItem(DRAFT_KEY) ?? 'null');

  it.each([
    ['a version the user chose is kept', { godot_ref: '4.2-stable', godot_version_id: 6, version_chosen: true }, '6'],
    // Written before drafts said whether the user chose the version: the form may have taken it
    // by itself.
    ['a version nobody says was chosen gives way to the preselection', { godot_ref: '4.2-stable', godot_version_id: 6 }, '7'],
    ['a draft without a version opens on the preselection', {}, '7']
  ])('%s, with the rest of the draft', async (_n, version, want) => {
    localStorage.setItem(
      DRAFT_KEY,
      JSON.stringify({ ...version, platform: 'macos', arch: 'arm64', target: 'editor', modules: [{ name: 'alpha', version: '1.0' }] })
    );
    fakeServer(answers);
    const form = new BuildForm();
    form.start(false, () => new URLSearchParams());
    await vi.waitFor(() => expect(form.versionsLoaded).toBe(true));
    expect([form.selectedKey, form.versionChosen, form.platform, form.arch]).toEqual([want, want === '6', 'macos', 'arm64']);
    expect([...form.picked]).toEqual([['alpha', '1.0']]);
    expect(form.versionNotice).toBe('');
  });

  it('records the version only once the user chose it', async () => {
    fakeServer(answers);
    const form = new BuildForm();
    const stop = $effect.root(() => form.follow());
    form.start(false, () => new URLSearchParams());
    await vi.waitFor(() => expect(form.versionsLoaded).toBe(true));
    expect(form.selectedKey).toBe('7');
    await vi.waitFor(() => expect(draft()).toMatchObject({ platform: 'linuxbsd', target: 'editor' }));
    expect(draft()).not.toHaveProperty('godot_ref');
    expect(draft()).not.toHaveProperty('godot_version_id');

    form.selectedKey = '6';
    form.chooseVersion();
    await vi.waitFor(() =>
      expect(draft()).toMatchObject({ godot_ref: '4.2-stable', godot_version_id: 6, version_chosen: true })
    );
    stop();
    form.stop();
  });

  it('takes a version a link names as chosen', async () => {
    fakeServer(answers);
    const form = new BuildForm();
    form.start(false, () => new URLSearchParams('godot_ref=4.2-stable'));
    await vi.waitFor(() => expect(form.versionsLoaded).toBe(true));
    expect([form.selectedKey, form.versionChosen]).toEqual(['6', true]);
  });
});

describe('identical-build lookup', () => {
  it('asks 400 ms after the request last changed, with the current request', async () => {
    vi.useFakeTimers();
    const calls = fakeServer({
      'GET /api/v1/catalog/7': () => json(200, catalog),
      'POST /api/v1/builds/lookup': () => json(200, { builds: [{ id: 'B0', status: 'succeeded', spec: {} }] })
    });
    const form = new BuildForm();
    const stop = $effect.root(() => form.follow());
    form.versions = [v43];
    form.selectedKey = '7';
    flushSync();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(form.catalogCurrent).toBe(true);
    const lookups = () => calls.filter((c) => c.route === 'POST /api/v1/builds/lookup');

    await vi.advanceTimersByTimeAsync(LOOKUP_DELAY_MS - 1);
    form.precision = 'double';
    flushSync();
    await vi.advanceTimersByTimeAsync(LOOKUP_DELAY_MS - 1);
    expect(lookups()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(lookups().map((c) => (c.body as { precision: string }).precision)).toEqual(['double']);
    expect([form.lookupState, form.lookupMatches.map((b) => b.id)]).toEqual(['done', ['B0']]);

    stop();
    form.precision = 'single';
    flushSync();
    await vi.advanceTimersByTimeAsync(LOOKUP_DELAY_MS * 2);
    expect(lookups()).toHaveLength(1);
  });
});
