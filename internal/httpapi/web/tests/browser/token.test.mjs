// The front end of a token deployment against the real API handlers over HTTP, with PostgreSQL
// behind them. Run by the CTest driver, which seeds the builds and passes their ids.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { base, launch, need, screenshot, storageText } from './browser.mjs';

const adminToken = need('CVN_WEB_ADMIN_TOKEN');
const succeededId = need('CVN_WEB_SUCCEEDED_ID');
const windowsId = need('CVN_WEB_WINDOWS_ID');
const queuedId = need('CVN_WEB_QUEUED_ID');
const artifactName = need('CVN_WEB_ARTIFACT_NAME');
const artifactText = need('CVN_WEB_ARTIFACT_TEXT');

let browser;
let page;
const errors = [];

before(async () => {
  browser = await launch();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.on('pageerror', (e) => errors.push(e.message));
});

after(async () => {
  await browser?.close();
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

test('sign-in: a refused token changes nothing, the right one shows the pages', async () => {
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
  await page.getByRole('alert').filter({ hasText: 'unauthorized' }).waitFor();
  assert.equal(await input.inputValue(), 'cvn_not-a-real-token');

  await input.fill(` ${adminToken} `);
  await submit.click();
  const nav = page.getByRole('navigation', { name: 'Main' });
  await nav.waitFor();
  assert.equal(await page.locator('.user-name').textContent(), 'root');
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  assert.deepEqual(await nav.getByRole('link').allTextContents(), [
    'Downloads',
    'New build',
    'Builds',
    'Admin'
  ]);
  assert.equal(await nav.getByRole('link', { name: 'Downloads' }).getAttribute('aria-current'), 'page');
  await assertNoToken();
});

test('the download list filters through the address without a history entry', async () => {
  await page.locator(`[data-build="${succeededId}"]`).waitFor();
  await page.locator(`[data-build="${windowsId}"]`).waitFor();
  await screenshot(page, 'downloads');
  const depth = await page.evaluate(() => history.length);
  await page.getByRole('group', { name: 'Platform' }).getByRole('button', { name: 'windows' }).click();
  await page.waitForURL((u) => u.search === '?platform=windows');
  await page.locator(`[data-build="${succeededId}"]`).waitFor({ state: 'detached' });
  await page.locator(`[data-build="${windowsId}"]`).waitFor();
  assert.equal(await page.evaluate(() => history.length), depth);
  await page.getByRole('group', { name: 'Platform' }).getByRole('button', { name: 'windows' }).click();
  await page.waitForURL((u) => u.search === '');
  await page.locator(`[data-build="${succeededId}"]`).waitFor();
});

test('a succeeded build offers its artifact for download', async () => {
  await page.goto(`${base}/builds/${succeededId}`);
  const link = page.getByRole('link', { name: artifactName });
  await link.waitFor();
  await screenshot(page, 'build-succeeded');
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), artifactName);
  const stream = await download.createReadStream();
  let body = '';
  for await (const chunk of stream) body += chunk;
  assert.equal(body, artifactText);
  await assertNoToken();
});

test('a queued build is cancelled from its page', async () => {
  await page.goto(`${base}/builds/${queuedId}`);
  const cancel = page.getByRole('button', { name: 'Cancel build' });
  await cancel.waitFor();
  await screenshot(page, 'build-queued');
  await cancel.click();
  await page.getByRole('status').filter({ hasText: 'Cancel requested.' }).waitFor();
  await page.locator('.summary .pill', { hasText: 'canceled' }).waitFor();
  assert.equal(await cancel.count(), 0);
});

test('the administrators\' table lists every build', async () => {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Builds' }).click();
  await page.getByRole('heading', { name: 'All builds' }).waitFor();
  for (const id of [succeededId, windowsId, queuedId]) {
    await page.getByRole('link', { name: id }).waitFor();
  }
  await page.getByRole('group', { name: 'Status' }).getByRole('button', { name: 'canceled' }).click();
  await page.getByRole('link', { name: succeededId }).waitFor({ state: 'detached' });
  await page.getByRole('link', { name: queuedId }).waitFor();
  await screenshot(page, 'all-builds');
});

test('a 401 forgets the user and brings back the sign-in form without a reload', async () => {
  await page.evaluate(() => ((window).__marker = 'same page'));
  await browser.context.clearCookies();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Downloads' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(await page.evaluate(() => (window).__marker), 'same page');
});

test('sign out ends the session', async () => {
  await page.getByLabel('API token').fill(adminToken);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.reload();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await assertNoToken();
  assert.deepEqual(errors, []);
});
