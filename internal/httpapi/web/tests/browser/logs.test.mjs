// A build's log in a token deployment whose server allows each token one log stream at a time:
// a page whose stream is refused with 429 waits as the server asks, opens it again, and shows
// the stored log of the build that ended meanwhile.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { launch, screenshot, signIn } from './browser.mjs';
import { skip, terminal, tokenDeployment, waitBuild } from './deployment.mjs';

let deployment;
let base;
let browser;
let page;
const errors = [];

const linux = { godot_ref: '4.3-stable', platform: 'linuxbsd', arch: 'x86_64', target: 'editor' };

before(async () => {
  if (skip) return;
  deployment = await tokenDeployment({ rateLimits: true, env: { CVN_MAX_STREAMS_PER_TOKEN: '1' } });
  base = deployment.base;
  browser = await launch();
  page = await signIn(
    browser,
    base + '/',
    deployment.userToken,
    (p) => p.getByRole('heading', { name: 'Builds you can download' }),
    (p) => p.on('pageerror', (e) => errors.push(e.message))
  );
});

after(async () => {
  await browser?.close();
  await deployment?.stop();
});

// Opens the log stream of build `id` with `token` from 127.0.0.2 and resolves once its headers
// arrived, with the request to end it by; the stream holds one of the token's stream slots
// until then.
function holdStream(id, token) {
  return new Promise((resolve, reject) => {
    const req = http.get(
      `${base}/api/v1/builds/${id}/logs`,
      { localAddress: '127.0.0.2', headers: { Authorization: `Bearer ${token}` } },
      (res) => {
        res.resume();
        if (res.statusCode !== 200) reject(new Error(`holding the stream: ${res.statusCode}`));
        else resolve(req);
      }
    );
    req.on('error', reject);
  });
}

test('a log refused with 429 is opened again after the wait and shows the finished build\'s log', { skip }, async () => {
  // The token's one stream slot is held on a build that runs for minutes; a build whose module
  // cannot be fetched fails at once.
  const sleeper = (
    await deployment.asUser('POST', '/api/v1/builds', { ...linux, extra_scons: ['stand_in_sleep=300'] })
  ).id;
  const held = await holdStream(sleeper, deployment.userToken);
  try {
    const failed = (await deployment.asUser('POST', '/api/v1/builds', { ...linux, modules: [{ name: 'alpha' }] }))
      .id;
    const refused = [];
    page.on('response', (r) => {
      if (r.url().endsWith(`/builds/${failed}/logs`) && r.status() === 429) refused.push(r.url());
    });
    await page.goto(`${base}/builds/${failed}`);
    const state = page.locator('.stream-state');
    // Refused again every second while the slot is held, and never given up.
    for (const end = Date.now() + 20_000; refused.length < 2; await page.waitForTimeout(100)) {
      assert.ok(Date.now() < end, `the log was asked for ${refused.length} time(s) and refused`);
    }
    assert.equal(await state.textContent(), 'connecting…');
    assert.equal(await page.getByRole('button', { name: 'Reconnect' }).count(), 0);

    await waitBuild(deployment, failed, terminal);
    held.destroy();
    await state.filter({ hasText: 'stream ended' }).waitFor({ timeout: 30_000 });
    await page.locator('.summary .pill', { hasText: 'failed' }).waitFor();
    const shown = await page.getByRole('log').locator(':scope > div').allTextContents();
    assert.ok(shown.some((l) => l.startsWith('cvn: ')), shown.join('\n'));
    assert.equal(await page.getByText('Waiting for output...').count(), 0);
    await screenshot(page, 'build-log-after-429');
  } finally {
    held.destroy();
    await deployment.asUser('POST', `/api/v1/builds/${sleeper}/cancel`).catch(() => {});
  }
  assert.deepEqual(errors, []);
});

test('a log refused with a long Retry-After says the wait, and is opened again only then', { skip }, async () => {
  const failed = (await deployment.asUser('POST', '/api/v1/builds', { ...linux, modules: [{ name: 'alpha' }] })).id;
  await waitBuild(deployment, failed, terminal);
  // The server's stream cap answers with a wait of 1 s; its request pace may ask for longer,
  // which the first answer here stands for.
  const asked = [];
  const logs = `**/api/v1/builds/${failed}/logs`;
  await page.route(logs, (route) => {
    asked.push(Date.now());
    if (asked.length > 1) return route.fallback();
    return route.fulfill({
      status: 429,
      headers: { 'Retry-After': '25' },
      contentType: 'application/json',
      body: '{"error":"too many requests"}'
    });
  });
  try {
    await page.goto(`${base}/builds/${failed}`);
    const said = page
      .getByRole('status')
      .filter({ hasText: 'The server asked to wait 25 s before the log is opened again.' });
    await said.waitFor();
    assert.equal(await page.getByText('Waiting for output...').count(), 0);
    await screenshot(page, 'build-log-429-wait');

    const state = page.locator('.stream-state');
    await state.filter({ hasText: 'stream ended' }).waitFor({ timeout: 40_000 });
    assert.equal(asked.length, 2);
    assert.ok(asked[1] - asked[0] >= 24_500, `opened again after ${asked[1] - asked[0]} ms`);
    assert.equal(await said.count(), 0);
    const shown = await page.getByRole('log').locator(':scope > div').allTextContents();
    assert.ok(shown.some((l) => l.startsWith('cvn: ')), shown.join('\n'));
  } finally {
    await page.unroute(logs);
  }
  assert.deepEqual(errors, []);
});
