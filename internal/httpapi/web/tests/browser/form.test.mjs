// The build form of a token deployment against the cvn-server program: an older draft migrated
// once, target narrowing, a required module pulled in, the draft across a reload, and a
// submission repeated after a lost answer with the same idempotency key; two engine versions of
// one ref, offered once, as the version a build of that ref gets.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, screenshot, signIn } from './browser.mjs';
import { skip, terminal, tokenDeployment, waitBuild } from './deployment.mjs';
import { engineRepository } from './server.mjs';

let deployment;
let base;
let browser;
let page;

before(async () => {
  if (skip) return;
  deployment = await tokenDeployment();
  base = deployment.base;
  browser = await launch();
  page = await signIn(browser, base + '/', deployment.userToken, (p) =>
    p.getByRole('navigation', { name: 'Main' })
  );
});

after(async () => {
  await browser?.close();
  await deployment?.stop();
});

test('an older draft is read once, then the current one is kept', { skip }, async () => {
  await page.evaluate(() => {
    localStorage.setItem(
      'cvn:build-draft:v2',
      JSON.stringify({
        godot_ref: '4.2-stable',
        platform: 'macos',
        arch: 'arm64',
        target: 'template_release',
        precision: 'double',
        modules: [{ name: 'alpha' }]
      })
    );
  });
  await page.goto(base + '/new');
  await page.locator('li[data-module="alpha"]').waitFor();
  // An older draft does not say whether the user chose its version: the form opens on the
  // preselection.
  assert.equal(await page.locator('#godot-version option:checked').textContent(), '4.3 stable (4.3)');
  assert.equal(await page.locator('#platform').inputValue(), 'macos');
  assert.equal(await page.locator('#arch').inputValue(), 'arm64');
  assert.equal(await page.locator('#target').inputValue(), 'template_release');
  assert.equal(await page.locator('#precision').inputValue(), 'double');
  assert.equal(await page.locator('li[data-module="alpha"] input[type=checkbox]').isChecked(), true);
  const keys = await page.evaluate(() => Object.keys(localStorage).sort());
  assert.deepEqual(keys, ['cvn:build-draft:v3']);
});

test('a platform that cannot build the arch switches it, with a notice', { skip }, async () => {
  await page.locator('#platform').selectOption('windows');
  await page.getByText('windows cannot build arm64; switched to x86_64.').waitFor();
  assert.equal(await page.locator('#arch').inputValue(), 'x86_64');
});

test('picking a module pulls in what it requires, and the draft keeps it over a reload', { skip }, async () => {
  await page.locator('#godot-version').selectOption({ label: '4.3 stable (4.3)' });
  await page.locator('li[data-module="gamma"]').waitFor();
  await page.locator('li[data-module="alpha"] input[type=checkbox]').uncheck();
  await page.locator('li[data-module="gamma"] input[type=checkbox]').check();
  const alpha = page.locator('li[data-module="alpha"] input[type=checkbox]');
  await page.locator('li[data-module="alpha"]').getByText('required by gamma').waitFor();
  assert.equal(await alpha.isChecked(), true);
  assert.equal(await alpha.isDisabled(), true);
  await page.getByText('Modules: alpha, gamma').waitFor();
  await page.reload();
  await page.locator('li[data-module="gamma"] input[type=checkbox]:checked').waitFor();
  await page.getByText('Modules: alpha, gamma').waitFor();
  await screenshot(page, 'new-build');
});

test('a module published only as a branch blocks submission until a version is chosen', { skip }, async () => {
  await page.locator('li[data-module="beta"] input[type=checkbox]').check();
  await page.getByText('beta: published only as a branch').first().waitFor();
  assert.equal(await page.getByRole('button', { name: 'Build' }).isDisabled(), true);
  await page.locator('li[data-module="beta"] input[type=checkbox]').uncheck();
});

test('at 390 px the review of the request comes before the Build button', { skip }, async () => {
  await page.setViewportSize({ width: 390, height: 900 });
  try {
    const review = await page.locator('aside.review').boundingBox();
    const build = await page.getByRole('button', { name: 'Build' }).boundingBox();
    assert.ok(review.y + review.height <= build.y, JSON.stringify({ review, build }));
  } finally {
    await page.setViewportSize({ width: 1200, height: 900 });
  }
});

test('a submission whose answer was lost is repeated with the same key', { skip }, async () => {
  const keys = [];
  let lose = true;
  await page.route('**/api/v1/builds', async (route) => {
    if (route.request().method() !== 'POST') return route.fallback();
    keys.push(route.request().headers()['idempotency-key']);
    if (lose) {
      lose = false;
      // The server takes the build, but the answer never arrives.
      await route.fetch();
      return route.abort('connectionreset');
    }
    return route.fallback();
  });
  const build = page.getByRole('button', { name: 'Build' });
  await build.click();
  await page.getByRole('alert').filter({ hasText: 'Could not reach the server.' }).waitFor();
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('cvn-submission')));
  assert.equal(stored.key, keys[0]);
  await build.click();
  await page.waitForURL(/\/builds\/[0-9A-Z]+$/);
  assert.equal(keys.length, 2);
  assert.equal(keys[1], keys[0]);
  assert.match(keys[0], /^[A-Za-z0-9_-]{16,128}$/);
  assert.equal(await page.evaluate(() => localStorage.getItem('cvn-submission')), null);
  await page.unroute('**/api/v1/builds');
});

test('two versions of one ref: the form offers the ref once and builds the version it shows', { skip }, async () => {
  const errors = [];
  const onPageError = (e) => errors.push(e.message);
  const onConsole = (m) => m.type() === 'error' && errors.push(m.text());
  page.on('pageerror', onPageError);
  page.on('console', onConsole);
  try {
    // A fork with a repository of its own records the default version's ref; a request for the
    // ref builds the older version, and saving the fork says so.
    const forkDir = join(deployment.work, 'fork');
    mkdirSync(forkDir, { recursive: true });
    const forkRepo = engineRepository(forkDir);
    const saved = await deployment.admin('POST', '/api/v1/admin/godot-versions', {
      name: '4.3 fork',
      ref: '4.3-stable',
      repo: forkRepo,
      major: 4,
      minor: 3
    });
    assert.equal(
      saved.warning,
      '"4.3 stable" also uses ref 4.3-stable; token requests for that ref build "4.3 stable"'
    );

    await page.goto(base + '/');
    // The filter sits in a closed panel: its choices are there, not shown.
    await page.locator('#godot-ref option').nth(1).waitFor({ state: 'attached' });
    assert.deepEqual(await page.locator('#godot-ref option').allTextContents(), ['Any', '4.3 stable', '4.2 stable']);

    await page.evaluate(() => localStorage.removeItem('cvn:build-draft:v3'));
    await page.goto(base + '/new');
    await page.locator('li[data-module="alpha"]').waitFor();
    assert.deepEqual(await page.locator('#godot-version option').allTextContents(), [
      '4.3 stable (4.3)',
      '4.2 stable (4.2)'
    ]);
    assert.equal(await page.locator('#godot-version option:checked').textContent(), '4.3 stable (4.3)');
    await page.getByText('No extra modules.').waitFor();
    const build = page.getByRole('button', { name: 'Build' });
    assert.equal(await build.isDisabled(), false);
    await build.click();
    await page.waitForURL(/\/builds\/[0-9A-Z]+$/);
    const id = new URL(page.url()).pathname.split('/').pop();

    // Built from the stand-in engine's own repository: the fork's is never fetched.
    const view = await waitBuild(deployment, id, terminal);
    assert.equal(view.spec.godot_ref, '4.3-stable');
    assert.equal(view.status, 'succeeded', deployment.log());
    await page.locator('.stream-state', { hasText: 'stream ended' }).waitFor({ timeout: 60_000 });
    const shown = await page.getByRole('log').locator(':scope > div').allTextContents();
    assert.ok(shown.some((l) => l.includes('stand-in engine: platform=linuxbsd')), shown.join('\n'));
    assert.ok(!shown.some((l) => l.includes(forkRepo)), shown.join('\n'));
    assert.deepEqual(errors, []);
  } finally {
    page.off('pageerror', onPageError);
    page.off('console', onConsole);
  }
});

test('a draft keeps the version the user chose, and otherwise opens on the preselection of the day', { skip }, async () => {
  const versions = (await deployment.admin('GET', '/api/v1/admin/godot-versions')).versions;
  const flag = (name) => {
    const v = versions.find((x) => x.name === name);
    return deployment.admin('PATCH', `/api/v1/admin/godot-versions/${v.id}`, {
      name: v.name,
      ref: v.ref,
      ...(v.repo ? { repo: v.repo } : {}),
      major: v.major,
      minor: v.minor,
      is_default: true
    });
  };
  const draft = () => page.evaluate(() => JSON.parse(localStorage.getItem('cvn:build-draft:v3') ?? 'null'));
  const opened = async () => {
    await page.locator('li[data-module="alpha"]').waitFor();
    return page.locator('#godot-version option:checked').textContent();
  };
  try {
    // Opened with nothing chosen: the draft records the rest of the form, not the version.
    await page.evaluate(() => localStorage.removeItem('cvn:build-draft:v3'));
    await page.goto(base + '/new');
    assert.equal(await opened(), '4.3 stable (4.3)');
    await page.locator('#target').selectOption('template_debug');
    await page.waitForFunction(() => localStorage.getItem('cvn:build-draft:v3')?.includes('template_debug'));
    assert.equal((await draft()).godot_ref, undefined);

    // The administrators preselect another version: the next visit opens on it, with the draft's
    // other choices.
    await flag('4.2 stable');
    await page.reload();
    assert.equal(await opened(), '4.2 stable (4.2)');
    assert.equal(await page.locator('#target').inputValue(), 'template_debug');

    // A version the user chose stays, whatever the preselection.
    await page.locator('#godot-version').selectOption({ label: '4.3 stable (4.3)' });
    await page.waitForFunction(() => localStorage.getItem('cvn:build-draft:v3')?.includes('"version_chosen":true'));
    await page.reload();
    assert.equal(await opened(), '4.3 stable (4.3)');
  } finally {
    await flag('4.3 stable');
  }
});
