// The front end of a token deployment against the cvn-server program, with builds that really
// run in the builder images: sign-in, the build lists and their filters, a running build's page
// following its live log to the end, the artifact download, cancelling, a 401 and sign-out.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';
import { join } from 'node:path';
import { launch, screenshot, signIn, storageText } from './browser.mjs';
import { skip, terminal, tokenDeployment, waitBuild } from './deployment.mjs';
import { git } from './server.mjs';

let deployment;
let browser;
let page;
let base;
let adminToken;
let windowsId;
let liveId;
const errors = [];

const linux = { godot_ref: '4.3-stable', platform: 'linuxbsd', arch: 'x86_64', target: 'editor' };

before(async () => {
  if (skip) return;
  deployment = await tokenDeployment();
  ({ base, adminToken } = deployment);
  browser = await launch(base);
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.on('pageerror', (e) => errors.push(e.message));
  // A quick build on the windows stand-in image, finished before the lists are looked at.
  windowsId = (await deployment.admin('POST', '/api/v1/builds', { ...linux, platform: 'windows' })).id;
});

after(async () => {
  await browser?.close();
  await deployment?.stop();
});

async function assertNoToken() {
  const stored = await storageText(page);
  assert.ok(!stored.includes(adminToken), `the token is in browser storage: ${stored}`);
  const cookie = (await browser.context.cookies()).find((c) => c.name === 'cvn_session');
  if (cookie) {
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.path, '/api/');
  }
}

test('sign-in: a refused token changes nothing, the right one shows the pages', { skip }, async () => {
  await page.goto(base + '/');
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0);
  const input = page.getByLabel('API token');
  assert.equal(await input.getAttribute('type'), 'password');
  assert.equal(await input.getAttribute('autocomplete'), 'off');
  const submit = page.getByRole('button', { name: 'Sign in' });
  assert.equal(await submit.isDisabled(), true);
  await input.fill('   ');
  assert.equal(await submit.isDisabled(), true);
  await screenshot(page, 'sign-in');

  await input.fill('cvn_not-a-real-token');
  await submit.click();
  await page.getByRole('alert').filter({ hasText: 'This token is not valid, or it was revoked.' }).waitFor();
  assert.equal(await input.inputValue(), 'cvn_not-a-real-token');

  await input.fill(` ${adminToken} `);
  await submit.click();
  const nav = page.getByRole('navigation', { name: 'Main' });
  await nav.waitFor();
  assert.equal(await page.locator('.user-name').textContent(), 'bootstrap');
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  assert.deepEqual(await nav.getByRole('link').allTextContents(), [
    'Downloads',
    'New build',
    'Your builds',
    'Builds',
    'Admin'
  ]);
  assert.equal(await nav.getByRole('link', { name: 'Downloads' }).getAttribute('aria-current'), 'page');
  await assertNoToken();
});

test('a running build\'s page follows its live log to the end and then offers the artifact', { skip }, async () => {
  // The stand-in engine waits a few seconds before it compiles, so the page opens while the
  // build runs and the rest of the log arrives live.
  liveId = (
    await deployment.admin('POST', '/api/v1/builds', { ...linux, extra_scons: ['stand_in_sleep=8'] })
  ).id;
  await page.goto(`${base}/builds/${liveId}`);
  const log = page.getByRole('log');
  const state = page.locator('.stream-state');
  await state.filter({ hasText: 'streaming' }).waitFor({ timeout: 120_000 });
  const running = await page.locator('.summary .pill').textContent();
  assert.ok(['preparing', 'building'].includes(running.trim()), running);
  await log.getByText('stand-in engine: sleeping 8s').waitFor({ timeout: 60_000 });
  await screenshot(page, 'build-running');

  await state.filter({ hasText: 'stream ended' }).waitFor({ timeout: 120_000 });
  await page.locator('.summary .pill', { hasText: 'succeeded' }).waitFor({ timeout: 30_000 });
  const view = await deployment.admin('GET', `/api/v1/builds/${liveId}`);
  assert.equal(view.status, 'succeeded');
  const shown = await log.locator(':scope > div').allTextContents();
  assert.ok(shown.some((l) => l.includes('stand-in engine: platform=linuxbsd')), shown.join('\n'));
  // The lines after the wait came over the live stream, not a later replay.
  const sleeping = shown.findIndex((l) => l.includes('sleeping 8s'));
  assert.ok(sleeping >= 0 && shown.length > sleeping + 1, shown.join('\n'));
  assert.equal(await page.getByText('Waiting for output...').count(), 0);
  // How long it ran, in the short form: "12s", "1m 5s".
  const duration = await page.locator('dt:has-text("Duration") + dd').textContent();
  assert.match(duration, /^(\d+m )?\d+s$/);

  const artifact = view.artifacts.find((a) => a.name === 'godot.linuxbsd.editor.x86_64');
  assert.ok(artifact, JSON.stringify(view.artifacts));
  const link = page.getByRole('link', { name: artifact.name });
  await link.waitFor();
  await screenshot(page, 'build-succeeded');
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), artifact.name);
  const hash = createHash('sha256');
  for await (const chunk of await download.createReadStream()) hash.update(chunk);
  assert.equal(hash.digest('hex'), artifact.sha256);
  await assertNoToken();
});

test('a stored log is replayed to the end when a finished build is opened', { skip }, async () => {
  await page.goto(`${base}/builds/${liveId}`);
  await page.locator('.stream-state', { hasText: 'stream ended' }).waitFor();
  await page.getByRole('log').getByText('stand-in engine: sleeping 8s').waitFor();
});

test('the download list filters through the address without a history entry', { skip }, async () => {
  await waitBuild(deployment, windowsId, terminal);
  await page.goto(base + '/');
  await page.locator(`[data-build="${liveId}"]`).waitFor();
  await page.locator(`[data-build="${windowsId}"]`).waitFor();
  await screenshot(page, 'downloads');
  const depth = await page.evaluate(() => history.length);
  const windows = page.getByRole('group', { name: 'Platform' }).getByRole('button', { name: 'windows' });
  await windows.click();
  await page.waitForURL((u) => u.search === '?platform=windows');
  await page.locator(`[data-build="${liveId}"]`).waitFor({ state: 'detached' });
  await page.locator(`[data-build="${windowsId}"]`).waitFor();
  assert.equal(await page.evaluate(() => history.length), depth);
  await windows.click();
  await page.waitForURL((u) => u.search === '');
  await page.locator(`[data-build="${liveId}"]`).waitFor();
});

test('a building build is cancelled from its page', { skip }, async () => {
  const { id } = await deployment.admin('POST', '/api/v1/builds', {
    ...linux,
    target: 'template_release',
    extra_scons: ['stand_in_sleep=300']
  });
  await page.goto(`${base}/builds/${id}`);
  await page.getByRole('log').getByText('stand-in engine: sleeping 300s').waitFor({ timeout: 120_000 });
  const cancel = page.getByRole('button', { name: 'Cancel build' });
  await cancel.click();
  const requested = page.getByRole('status').filter({ hasText: 'Cancel requested.' });
  await requested.waitFor();
  await page.locator('.summary .pill', { hasText: 'canceled' }).waitFor({ timeout: 60_000 });
  assert.equal(await cancel.count(), 0);
  // Said once, as a cancel and not as an error; the request's note goes with the running build.
  await page.locator('.summary .banner.canceled', { hasText: 'This build was canceled.' }).waitFor();
  await requested.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.summary .banner.error').count(), 0);
  await page.locator('.stream-state', { hasText: 'stream ended' }).waitFor({ timeout: 60_000 });
  assert.equal(await page.getByRole('log').locator(':scope > div').last().textContent(), 'cvn: build canceled');
  await screenshot(page, 'build-canceled');

  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Builds', exact: true }).click();
  await page.getByRole('heading', { name: 'All builds' }).waitFor();
  for (const b of [liveId, windowsId, id]) await page.getByRole('link', { name: b }).waitFor();
  await page.getByRole('group', { name: 'Status' }).getByRole('button', { name: 'canceled' }).click();
  await page.getByRole('link', { name: liveId }).waitFor({ state: 'detached' });
  await page.getByRole('link', { name: id }).waitFor();
  await screenshot(page, 'all-builds');
});

test('a 401 forgets the user and brings back the sign-in form without a reload', { skip }, async () => {
  await page.evaluate(() => (window.__marker = 'same page'));
  await browser.context.clearCookies();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Downloads' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(await page.evaluate(() => window.__marker), 'same page');
});

test('sign out ends the session', { skip }, async () => {
  await page.getByLabel('API token').fill(adminToken);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.reload();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await assertNoToken();
  assert.deepEqual(errors, []);
});

test('a build whose version was deleted is not named after the fork that holds its ref now', { skip }, async () => {
  const versions = async () => (await deployment.admin('GET', '/api/v1/admin/godot-versions')).versions;
  const stable = (await versions()).find((v) => v.name === '4.3 stable');
  // A fork with a repository of its own and the same ref; requests for the ref build the oldest
  // version of it, "4.3 stable".
  const forkRepo = join(deployment.work, 'fork.git');
  git(deployment.work, 'clone', '-q', '--bare', deployment.engine, forkRepo);
  const fork = await deployment.admin('POST', '/api/v1/admin/godot-versions', {
    name: '4.3 fork',
    ref: '4.3-stable',
    repo: forkRepo,
    major: 4,
    minor: 3
  });
  const { id } = await deployment.admin('POST', '/api/v1/builds', { ...linux, target: 'template_debug' });
  await waitBuild(deployment, id, terminal);
  const own = await launch();
  try {
    const page = await signIn(own, base + '/', adminToken, (p) => p.getByRole('navigation', { name: 'Main' }));
    const text = async (selector) => {
      await page.locator(selector).first().waitFor();
      return (await page.locator(selector).first().textContent()).trim();
    };
    assert.equal(await text(`[data-build="${id}"] h3 a`), '4.3 stable');
    await deployment.admin('DELETE', `/api/v1/admin/godot-versions/${stable.id}`);
    await page.reload();
    assert.equal(await text(`[data-build="${id}"] h3 a`), '4.3-stable');
    await page.goto(base + '/mine');
    assert.equal(await text(`.row[data-build="${id}"] strong`), '4.3-stable');
    await page.goto(`${base}/builds/${id}`);
    await page.locator('.summary .mono').filter({ hasText: '4.3-stable' }).waitFor();
    assert.equal(await page.locator('.summary .version').count(), 0);
    await screenshot(page, 'build-of-a-deleted-version');
  } finally {
    await own.close();
    // The deployment as it was for the other tests: "4.3 stable" builds the ref again.
    await deployment.admin('DELETE', `/api/v1/admin/godot-versions/${fork.id}`);
    await deployment.admin('POST', '/api/v1/admin/godot-versions', {
      name: '4.3 stable',
      ref: '4.3-stable',
      repo: deployment.engine,
      major: 4,
      minor: 3,
      is_default: true
    });
  }
});
