// The front end of a token deployment as people use it day to day, with the server's default
// request limits on: a plain token finds its own builds in every status, every page is walked at
// one click a second without a single 429, each page is photographed at 1280 and 390 pixels, and
// a repeat load of the build form takes its scripts from the browser's cache.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, screenshot, signIn } from './browser.mjs';
import { skip, terminal, tokenDeployment, waitBuild } from './deployment.mjs';

let deployment;
let base;
let failedId;
let canceledId;
const errors = [];

const linux = { godot_ref: '4.3-stable', platform: 'linuxbsd', arch: 'x86_64', target: 'editor' };

before(async () => {
  if (skip) return;
  deployment = await tokenDeployment({ rateLimits: true });
  base = deployment.base;
  // Two builds of the plain token: one fails (its module's endpoint does not resolve), one is
  // canceled while it waits.
  failedId = (await deployment.asUser('POST', '/api/v1/builds', { ...linux, modules: [{ name: 'alpha' }] }))
    .id;
  canceledId = (
    await deployment.asUser('POST', '/api/v1/builds', {
      ...linux,
      target: 'template_release',
      extra_scons: ['stand_in_sleep=300']
    })
  ).id;
  await deployment.asUser('POST', `/api/v1/builds/${canceledId}/cancel`);
  await waitBuild(deployment, failedId, terminal);
  await waitBuild(deployment, canceledId, terminal);
});

after(async () => {
  await deployment?.stop();
});

// Every answer the page receives from the API with status 429, and every request it sends there.
function watch(page) {
  const limited = [];
  const calls = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) calls.push(`${r.method()} ${new URL(r.url()).pathname}`);
  });
  page.on('response', (r) => {
    if (r.status() === 429) limited.push(r.url());
  });
  return { limited, calls };
}

// A click function that keeps to one click a second, the pace of a person working through the
// pages: each click waits until a second has passed since the one before.
function pacer() {
  let last = Date.now();
  return async (locator) => {
    const wait = last + 1000 - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    last = Date.now();
    await locator.click();
  };
}

// Screenshots of the page as it stands at 1280 and at 390 pixels; at 390 the page itself must not
// be wider than the window (wide tables scroll in their own box).
async function photograph(page, name) {
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 900 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    await screenshot(page, `${name}-${width}`);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    // What sticks out, to say where the fault is.
    const out = await page.evaluate((w) => {
      return [...document.querySelectorAll('body *')]
        .filter((e) => e.getBoundingClientRect().right > w + 0.5)
        .slice(0, 5)
        .map((e) => `${e.tagName.toLowerCase()}.${e.className} ${Math.round(e.getBoundingClientRect().right)}`);
    }, width);
    assert.ok(wide <= width, `${name} is ${wide} px wide at ${width} px: ${out.join(', ')}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

test('a plain token finds its failed and canceled builds under Your builds', { skip }, async () => {
  const browser = await launch();
  try {
    const page = await signIn(browser, base + '/', deployment.userToken, (p) =>
      p.getByRole('heading', { name: 'Builds you can download' })
    );
    const { limited } = watch(page);
    const click = pacer();
    const nav = page.getByRole('navigation', { name: 'Main' });
    assert.deepEqual(await nav.getByRole('link').allTextContents(), ['Downloads', 'New build', 'Your builds']);
    await click(nav.getByRole('link', { name: 'Your builds' }));
    await page.getByRole('heading', { name: 'Your builds' }).waitFor();
    const failed = page.locator(`[data-build="${failedId}"]`);
    const canceled = page.locator(`[data-build="${canceledId}"]`);
    await failed.locator('.pill', { hasText: 'failed' }).waitFor();
    await canceled.locator('.pill', { hasText: 'canceled' }).waitFor();
    await click(failed.getByRole('button'));
    await failed.getByText('This build failed.').waitFor();
    await photograph(page, 'mine-token');

    // Nothing of another token's: the administrator's page of all builds is not offered.
    await page.goto(base + '/admin');
    await page
      .getByRole('alert')
      .filter({ hasText: 'Administrative changes require signing in with an administrator token.' })
      .waitFor();
    await photograph(page, 'admin-refused');
    assert.deepEqual(limited, []);
  } finally {
    await browser.close();
  }
});

test('every page at one click a second with the default limits: no 429, no slow-down', { skip }, async () => {
  const browser = await launch();
  try {
    const page = await signIn(browser, base + '/', deployment.adminToken, (p) =>
      p.getByRole('heading', { name: 'Builds you can download' })
    );
    const { limited, calls } = watch(page);
    const nav = page.getByRole('navigation', { name: 'Main' });
    const tabs = page.getByRole('navigation', { name: 'Administration' });
    const click = pacer();
    const steps = [
      ['downloads', nav.getByRole('link', { name: 'Downloads' }), page.locator(`[data-build]`).first()],
      ['new', nav.getByRole('link', { name: 'New build' }), page.getByRole('heading', { name: "What you're about to build" })],
      ['mine', nav.getByRole('link', { name: 'Your builds' }), page.getByText('No builds from this token yet.')],
      ['builds', nav.getByRole('link', { name: 'Builds', exact: true }), page.getByRole('link', { name: failedId })],
      ['build', page.getByRole('link', { name: failedId }), page.locator('.summary .pill', { hasText: 'failed' })],
      ['admin', nav.getByRole('link', { name: 'Admin' }), page.locator('ul.admin-index')],
      ['admin-modules', tabs.getByRole('link', { name: 'Modules' }), page.locator('tr[data-module="alpha"]')],
      ['admin-module', page.getByRole('link', { name: 'alpha', exact: true }), page.getByRole('heading', { name: /^alpha/ })],
      ['admin-godot-versions', tabs.getByRole('link', { name: 'Godot versions' }), page.getByRole('cell', { name: '4.3 stable' })],
      ['admin-compat', tabs.getByRole('link', { name: 'Compatibility' }), page.getByRole('link', { name: 'gamma' })],
      ['admin-tokens', tabs.getByRole('link', { name: 'Tokens' }), page.getByRole('cell', { name: 'web user' })],
      ['admin-audit', tabs.getByRole('link', { name: 'Audit log' }), page.locator('table.audit tbody tr').first()]
    ];
    for (const [name, link, ready] of steps) {
      await click(link);
      await ready.waitFor();
      await photograph(page, `walk-${name}`);
    }
    // The tabs of a token deployment: no bans, which only an anonymous deployment enforces.
    assert.deepEqual(await tabs.getByRole('link').allTextContents(), [
      'Modules',
      'Godot versions',
      'Compatibility',
      'Tokens',
      'Audit log'
    ]);
    // A page load asks for the session once and nothing else about the deployment; a navigation
    // asks for neither.
    const session = calls.filter((c) => c === 'GET /api/v1/session' || c === 'GET /api/v1/human-session');
    assert.deepEqual(session, [], calls.join('\n'));
    await page.reload();
    await page.locator('table.audit tbody tr').first().waitFor();
    assert.deepEqual(
      calls.filter((c) => c === 'GET /api/v1/session' || c === 'GET /api/v1/human-session'),
      ['GET /api/v1/session']
    );

    assert.deepEqual(limited, [], calls.join('\n'));
    assert.equal(await page.getByText(/too many requests|slow down/i).count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

// Bytes that came over the network for each load of `url` in `page`, measured by the browser.
async function measure(page, url) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const requests = new Map();
  cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, { url: e.request.url, bytes: 0 }));
  cdp.on('Network.responseReceived', (e) => {
    const r = requests.get(e.requestId);
    if (r) {
      r.type = e.type;
      r.cached = r.cached || e.response.fromDiskCache || e.response.fromPrefetchCache;
      r.status = e.response.status;
    }
  });
  cdp.on('Network.requestServedFromCache', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.cached = true;
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.bytes = e.encodedDataLength;
  });
  await page.goto(url);
  await page.getByRole('heading', { name: "What you're about to build" }).waitFor();
  await page.waitForLoadState('networkidle');
  await cdp.detach();
  const all = [...requests.values()];
  const network = all.filter((r) => !r.cached);
  return {
    bytes: network.reduce((n, r) => n + r.bytes, 0),
    scripts: all.filter((r) => r.type === 'Script'),
    networkScripts: network.filter((r) => r.type === 'Script' && r.status !== 304)
  };
}

test('a repeat load of the build form fetches no script over the network', { skip }, async () => {
  const browser = await launch();
  try {
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await browser.context.addCookies([
      { name: 'cvn_session', value: deployment.adminToken, domain: '127.0.0.1', path: '/api/', httpOnly: true }
    ]);
    const first = await measure(page, base + '/new');
    const repeat = await measure(page, base + '/new');
    console.log(
      `/new over the wire: first load ${first.bytes} bytes (${first.scripts.length} scripts), ` +
        `repeat load ${repeat.bytes} bytes (${repeat.networkScripts.length} scripts)`
    );
    assert.ok(first.networkScripts.length > 0);
    assert.deepEqual(repeat.networkScripts.map((r) => r.url), []);
    assert.ok(repeat.bytes < first.bytes / 4, `${repeat.bytes} of ${first.bytes}`);
  } finally {
    await browser.close();
  }
});
