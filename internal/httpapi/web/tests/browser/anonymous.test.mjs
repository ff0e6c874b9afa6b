// The front end of an anonymous deployment against the cvn-server program, with PostgreSQL,
// Redis and dockerd from the test services. A small TLS front on loopback plays the edge: it adds
// the client address and the edge secret and answers the session mint with the CAPTCHA demand
// until the cookie of the stand-in CAPTCHA script is present, and plays the forward-authentication
// proxy for the administrators. The browser gets the stand-in in place of the provider's script.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { screenshot } from './browser.mjs';
import { engineRepository, freePort, psql, skipWithout, startServer } from './server.mjs';

const skip = skipWithout(['CVN_TEST_DATABASE_URL', 'CVN_TEST_REDIS_URL', 'CVN_TEST_DOCKER_HOST']);

const SDK_URL = 'https://stand-in.captcha-sdk.awswaf.com/jsapi.js';
const EDGE_SECRET = 'edge-secret-for-the-browser-tests-0123456789';
const CAPTCHA_SCRIPT = `window.AwsWafCaptcha = {
  renderCaptcha(el, o) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = 'I am human';
    b.onclick = () => { document.cookie = 'waf_ok=1; path=/; secure'; o.onSuccess('token'); };
    el.appendChild(b);
  }
};`;
// The forward-authentication proxy signs in whoever carries this cookie as a member of the
// administrators' group; everyone else reaches the server without a user.
const ADMIN_COOKIE = 'fa_user';

let server;
let front;
let origin;
let context;
let visitorBuild;
const mints = [];

before(async () => {
  if (skip) return;
  const frontPort = await freePort();
  origin = `https://corvane.test:${frontPort}`;
  let engine = '';
  server = await startServer((work) => {
    engine = engineRepository(work);
    writeFileSync(join(work, 'captcha.key'), 'a'.repeat(64));
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=corvane.test',
      '-keyout', join(work, 'key.pem'), '-out', join(work, 'cert.pem')
    ], { stdio: 'ignore' });
    return {
      CVN_REDIS_URL: process.env.CVN_TEST_REDIS_URL,
      CVN_DOCKER_HOST: process.env.CVN_TEST_DOCKER_HOST,
      CVN_GODOT_REPO: engine,
      CVN_BUILD_POLL_INTERVAL: '1s',
      CVN_CAPTCHA_ENABLED: 'true',
      CVN_CAPTCHA_KEY_FILE: join(work, 'captcha.key'),
      CVN_CAPTCHA_PROVIDER: 'aws-waf',
      CVN_CAPTCHA_AWS_WAF_SDK_URL: SDK_URL,
      CVN_CAPTCHA_AWS_WAF_API_KEY: 'stand-in-key',
      CVN_CAPTCHA_ACCESS_TTL: '40s',
      CVN_CAPTCHA_REFRESH_TTL: '5m',
      CVN_EDGE_SECRET: EDGE_SECRET,
      CVN_PUBLIC_ORIGIN: origin,
      CVN_HUMAN_TRUSTED_PROXIES: '127.0.0.1/32',
      CVN_ADMIN_GROUP: 'admins',
      CVN_COOKIE_SECURE: 'true'
    };
  });
  psql(server.dsn, "INSERT INTO godot_versions (name, ref, major, minor, is_default) VALUES ('4.3 stable', '4.3-stable', 4, 3, true)");
  const backend = new URL(server.base);

  front = https.createServer(
    {
      key: readFileSync(join(server.work, 'key.pem')),
      cert: readFileSync(join(server.work, 'cert.pem'))
    },
    (req, res) => {
      const cookies = req.headers.cookie ?? '';
      const passed = /(^|;\s*)waf_ok=1/.test(cookies);
      if (req.method === 'POST' && req.url === '/api/v1/verify/mint') {
        mints.push(passed);
        if (!passed) {
          res.writeHead(405, { 'x-amzn-waf-action': 'captcha' });
          res.end();
          return;
        }
      }
      const headers = { ...req.headers, 'x-real-ip': '127.0.0.1', 'x-cvn-edge': EDGE_SECRET };
      delete headers['remote-user'];
      delete headers['remote-groups'];
      const user = new RegExp(`(^|;\\s*)${ADMIN_COOKIE}=([a-z]+)`).exec(cookies)?.[2];
      if (user) {
        headers['remote-user'] = user;
        headers['remote-groups'] = 'staff, admins';
      }
      const up = http.request(
        { host: backend.hostname, port: backend.port, method: req.method, path: req.url, headers },
        (upRes) => {
          res.writeHead(upRes.statusCode, upRes.headers);
          upRes.pipe(res);
        }
      );
      up.on('error', () => {
        res.writeHead(502);
        res.end();
      });
      req.pipe(up);
    }
  );
  await new Promise((r) => front.listen(frontPort, '127.0.0.1', r));

  context = await chromium.launchPersistentContext(join(server.work, 'profile'), {
    executablePath: process.env.CVN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    ignoreHTTPSErrors: true,
    viewport: { width: 1200, height: 900 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', '--ignore-certificate-errors',
      '--host-resolver-rules=MAP corvane.test 127.0.0.1'
    ]
  });
  await context.route(SDK_URL, (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: CAPTCHA_SCRIPT })
  );
});

after(async () => {
  if (skip) return;
  await context?.close();
  front?.close();
  await server?.stop();
});

test('every visitor sees the pages at once, with Admin and without Sign out', { skip }, async () => {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(origin + '/');
  await page.getByRole('heading', { name: 'Builds you can download' }).waitFor();
  const nav = page.getByRole('navigation', { name: 'Main' });
  assert.deepEqual(await nav.getByRole('link').allTextContents(), [
    'Downloads',
    'New build',
    'Your builds',
    'Admin'
  ]);
  assert.equal(await page.getByRole('button', { name: 'Sign out' }).count(), 0);
  await page.getByText('No builds match.').waitFor();
  // The icon browsers ask for by themselves is an icon, not the page. (Asked from here: while the
  // test's route for the CAPTCHA script is installed, the browser's requests for /favicon.ico
  // never get through.)
  const icon = await new Promise((resolve, reject) => {
    const u = new URL('/favicon.ico', origin);
    https
      .get({ host: '127.0.0.1', port: u.port, path: u.pathname, servername: u.hostname, rejectUnauthorized: false }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, type: res.headers['content-type'], head: [...Buffer.concat(chunks).subarray(0, 4)] })
        );
      })
      .on('error', reject);
  });
  assert.deepEqual(icon, { status: 200, type: 'image/vnd.microsoft.icon', head: [0, 0, 1, 0] });

  // The administrators' list of all builds, typed in, sends a visitor to the downloads.
  await page.goto(origin + '/builds');
  await page.waitForURL(origin + '/');
  await page.getByRole('heading', { name: 'Builds you can download' }).waitFor();
});

test('submitting asks for verification, the CAPTCHA passes, and the same ticket is minted', { skip }, async () => {
  const page = context.pages()[0];
  const tickets = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/v1/verify/ticket')) tickets.push(r.url());
  });
  await page.goto(origin + '/new');
  const build = page.getByRole('button', { name: 'Build' });
  await page.waitForFunction(() => !document.querySelector('button[type=submit]')?.disabled);
  await build.click();
  const dialog = page.getByRole('dialog', { name: 'Verify to continue' });
  await dialog.waitFor();
  await dialog.getByText('Complete the challenge below to continue.').waitFor();
  await screenshot(page, 'verify-captcha');
  await dialog.getByRole('button', { name: 'I am human' }).click();
  await page.waitForURL(/\/builds\/[0-9A-Z]+$/);
  visitorBuild = new URL(page.url()).pathname.split('/').pop();
  assert.deepEqual(mints, [false, true]);
  assert.equal(tickets.length, 1);
  await page.getByRole('heading', { name: /^Build/ }).waitFor();
  await page.getByText(/Public progress leaves out/).waitFor();
  // The build runs in the builder image; its public progress arrives live and ends with it.
  await page.locator('.stream-state', { hasText: 'stream ended' }).waitFor({ timeout: 240_000 });
  await page.locator('.summary .pill', { hasText: 'succeeded' }).waitFor({ timeout: 30_000 });
  assert.ok((await page.getByRole('log').locator(':scope > div').count()) > 0);
  await screenshot(page, 'public-progress');
});

test('two tabs renew the session once, under one lock', { skip }, async () => {
  const a = context.pages()[0];
  const b = await context.newPage();
  // Each tab counts the runs of its renewal check (the 30 s interval) and its renewal requests,
  // so that the test waits for both first checks to have run, however late a loaded machine runs
  // them. A check issues its request before it first waits, so a run that is counted has made
  // its request, if any.
  const instrument = (every) => {
    window.__renewalChecks = 0;
    window.__refreshCalls = 0;
    const setInterval = window.setInterval;
    window.setInterval = (fn, ms, ...args) =>
      setInterval(
        (...rest) => {
          const result = fn(...rest);
          if (ms === every) window.__renewalChecks++;
          return result;
        },
        ms,
        ...args
      );
    const fetch = window.fetch;
    window.fetch = (input, init) => {
      if (String(input).endsWith('/api/v1/token/refresh')) window.__refreshCalls++;
      return fetch(input, init);
    };
  };
  await a.addInitScript(instrument, 30_000);
  await b.addInitScript(instrument, 30_000);
  await Promise.all([a.goto(origin + '/mine'), b.goto(origin + '/mine')]);
  await a.getByRole('heading', { name: 'Your builds' }).waitFor();
  await b.getByRole('heading', { name: 'Your builds' }).waitFor();
  // The build this browser started, and only that one.
  await a.locator('.row[data-build]').first().waitFor();
  assert.equal(await a.locator('.row[data-build]').count(), 1);
  await a.getByText('Builds started from this browser, in every status. Only you can see this list.').waitFor();
  await screenshot(a, 'your-builds');
  // A 40 s session is due at once against the 300 s starting estimate; the first check of each
  // tab comes 30 s after its load, and only the lock holder renews.
  const checked = (p) =>
    p.waitForFunction(() => window.__renewalChecks >= 1, null, { polling: 100, timeout: 180_000 });
  await Promise.all([checked(a), checked(b)]);
  const refreshes = {
    a: await a.evaluate(() => window.__refreshCalls),
    b: await b.evaluate(() => window.__refreshCalls)
  };
  assert.equal(refreshes.a + refreshes.b, 1, JSON.stringify(refreshes));
  const lock = await a.evaluate(() => JSON.parse(localStorage.getItem('cvn:rotate')));
  assert.equal(typeof lock.id, 'string');
  assert.equal(typeof lock.at, 'number');
  await b.close();
});

test('a visitor refused while a build of this browser runs is told only that, with the way to it', { skip }, async () => {
  const page = context.pages()[0];
  await page.goto(origin + '/new');
  const hint = page.locator('.admission');
  await hint.filter({ hasText: '2 of 3 submissions remaining' }).waitFor();
  await page.waitForFunction(() => !document.querySelector('button[type=submit]')?.disabled);
  // The server's answers while this browser's build has not finished, from here on.
  await page.route('**/api/v1/builds', (route) =>
    route.request().method() === 'POST'
      ? route.fulfill({
          status: 429,
          headers: { 'Retry-After': '60' },
          contentType: 'application/json',
          body: JSON.stringify({ error: 'too many requests', outstanding: true, outstanding_build: visitorBuild })
        })
      : route.fallback()
  );
  await page.route('**/api/v1/admission-status', (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ remaining: 2, outstanding: true, queued: 1, capacity: 20, retry_after: 0 })
    })
  );
  try {
    await page.getByRole('button', { name: 'Build' }).click();
    const banner = page.locator('.form-banner');
    await banner.waitFor({ timeout: 60_000 });
    // No Retry-After offered as a wait, and the allowance read again does not say it twice.
    assert.equal(
      await banner.textContent(),
      'Your IP already has an outstanding build. You can submit another once it has finished. View that build'
    );
    assert.equal(await banner.getByRole('link').getAttribute('href'), `/builds/${visitorBuild}`);
    await page.waitForFunction(() => document.querySelector('button[type=submit]')?.disabled);
    assert.doesNotMatch(await hint.textContent(), /outstanding/);
    await screenshot(page, 'outstanding-refused');
  } finally {
    await page.unroute('**/api/v1/builds');
    await page.unroute('**/api/v1/admission-status');
  }
});

test('a visitor whose allowance is spent is told why and until when, and Build stays disabled', { skip }, async () => {
  const page = context.pages()[0];
  await page.goto(origin + '/new');
  const hint = page.locator('.admission');
  await hint.filter({ hasText: '2 of 3 submissions remaining' }).waitFor();
  await page.waitForFunction(() => !document.querySelector('button[type=submit]')?.disabled);
  // Two more builds of this address, as from another tab, spend the allowance after the form
  // read it.
  psql(
    server.dsn,
    `INSERT INTO jobs SELECT (jsonb_populate_record(j, jsonb_build_object('id', j.id || n))).*
       FROM jobs j, (VALUES ('X'), ('Y')) AS more(n);
     INSERT INTO anonymous_submissions (job_id, owner_hash, ip, idempotency_key, request_hash, accepted_at)
       SELECT s.job_id || n, s.owner_hash, s.ip, s.idempotency_key || n, s.request_hash, now() - interval '1 minute'
       FROM anonymous_submissions s, (VALUES ('X'), ('Y')) AS more(n)`
  );
  // (a session that ran out is minted again on the way: the CAPTCHA was passed before)
  await page.getByRole('button', { name: 'Build' }).click();
  const banner = page.locator('.form-banner');
  // The server's reason, and the wait until the first of the three leaves the 24-hour window.
  await banner.waitFor({ timeout: 60_000 });
  assert.match(await banner.textContent(), /^too many requests\. Try again in 2[34] h( \d+ min)?\.$/);
  await hint.filter({ hasText: '0 of 3 submissions remaining' }).waitFor();
  assert.match(await hint.textContent(), /You can submit again in 2[34] h( \d+ min)?\./);
  assert.ok(await page.getByRole('button', { name: 'Build' }).isDisabled());
  await screenshot(page, 'allowance-spent');
});

test('a visitor is no administrator; a forward-authenticated one releases a ban', { skip }, async () => {
  const page = context.pages()[0];
  await page.goto(origin + '/admin/bans');
  await page.getByRole('alert').filter({ hasText: 'This session is not an administrator.' }).waitFor();
  assert.equal(await page.getByRole('navigation', { name: 'Administration' }).count(), 0);
  await screenshot(page, 'admin-refused');

  psql(
    server.dsn,
    "INSERT INTO abuse_strikes (ip, banned_until, reason) VALUES ('203.0.113.9', now() + interval '1 hour', 'request_rate'), ('203.0.113.9', now() - interval '2 days', 'verification')"
  );
  await context.addCookies([{ name: ADMIN_COOKIE, value: 'ada', url: origin, secure: true }]);
  await page.goto(origin + '/admin/bans');
  const tabs = page.getByRole('navigation', { name: 'Administration' });
  await tabs.waitFor();
  assert.deepEqual(await tabs.getByRole('link').allTextContents(), [
    'Modules',
    'Godot versions',
    'Compatibility',
    'Audit log',
    'Bans'
  ]);
  assert.equal(await page.locator('.user-name').textContent(), 'ada');
  const row = page.getByRole('row').filter({ hasText: '203.0.113.9' });
  await row.waitFor();
  assert.equal(await row.getByRole('cell').nth(2).textContent(), '2');
  await screenshot(page, 'admin-bans');
  await row.getByRole('button', { name: 'Unblock 203.0.113.9' }).click();
  await page.getByText('No active bans.').waitFor();
  const open = psql(server.dsn, "SELECT count(*) FROM abuse_strikes WHERE unblocked_at IS NULL AND banned_until > now()");
  assert.equal(open.trim(), '0');
  await screenshot(page, 'admin-bans-empty');

  // The other pages work for the forwarded administrator too.
  await tabs.getByRole('link', { name: 'Godot versions' }).click();
  await page.getByRole('cell', { name: '4.3-stable' }).waitFor();
  await tabs.getByRole('link', { name: 'Audit log' }).click();
  await page.locator('table.audit, p:has-text("Nothing recorded for this filter.")').first().waitFor();
});

test('an administrator is one person on every page loaded directly: Your builds, the form, a build', { skip }, async () => {
  const page = context.pages()[0];
  const asAdministrator = async () => {
    assert.equal(await page.locator('.user-name').textContent(), 'ada');
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Builds', exact: true }).waitFor();
  };
  await page.goto(origin + '/mine');
  await page
    .getByText("You are signed in as an administrator, so this list holds every visitor's builds")
    .waitFor();
  await asAdministrator();
  assert.equal(await page.getByText('Only you can see this list.').count(), 0);
  const row = page.locator('.row[data-build]').first();
  await row.waitFor();
  const id = await row.getAttribute('data-build');
  await screenshot(page, 'your-builds-administrator');

  await page.goto(origin + '/new');
  await page.getByText('Administrator: unlimited submissions.').waitFor();
  await asAdministrator();
  assert.equal(await page.locator('.admission').count(), 0);

  await page.goto(`${origin}/builds/${id}`);
  await page.getByText('Detailed administrator logs.').waitFor();
  await asAdministrator();
  assert.equal(await page.getByText(/Public progress leaves out/).count(), 0);
  await page.getByRole('heading', { name: 'Builder usage' }).waitFor();
});

test('builds of two versions of one ref are each named by the version they were built from', { skip }, async () => {
  // Two forks of the engine share the ref 4.3-stable with "4.3 stable"; one visitor built each.
  const [forkA, forkB] = psql(
    server.dsn,
    `INSERT INTO godot_versions (name, ref, repo, major, minor) VALUES
       ('4.3 fork A', '4.3-stable', '/srv/fork-a.git', 4, 3),
       ('4.3 fork B', '4.3-stable', '/srv/fork-b.git', 4, 3)
     RETURNING id`
  )
    .trim()
    .split('\n');
  const device = randomBytes(32).toString('hex');
  const owner = createHash('sha256').update(device).digest('hex');
  // Job ids sort by submission time: these two are the newest.
  const builds = { '4.3 fork A': '7ZZZZZZZZZ00000000000000FA', '4.3 fork B': '7ZZZZZZZZZ00000000000000FB' };
  const row = (id, version) =>
    `('${id}', '{"godot_version_id": ${version}, "godot_ref": "4.3-stable", "platform": "linuxbsd", ` +
    `"arch": "x86_64", "target": "editor"}', '${'a'.repeat(64)}', 'succeeded', now(), now(), '${owner}')`;
  psql(
    server.dsn,
    `INSERT INTO jobs (id, spec, cache_key, status, created_at, finished_at, owner_hash) VALUES
       ${row(builds['4.3 fork A'], forkA)}, ${row(builds['4.3 fork B'], forkB)}`
  );
  const visitor = await chromium.launchPersistentContext(join(server.work, 'profile-names'), {
    executablePath: process.env.CVN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    ignoreHTTPSErrors: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP corvane.test 127.0.0.1']
  });
  try {
    await visitor.addCookies([{ name: '__Host-cvn-device', value: device, url: origin, secure: true, httpOnly: true }]);
    const page = visitor.pages()[0] ?? (await visitor.newPage());

    // The text of the first element `selector` finds, once it shows.
    const text = async (selector) => {
      await page.locator(selector).first().waitFor();
      return (await page.locator(selector).first().textContent()).trim();
    };
    await page.goto(origin + '/');
    for (const [name, id] of Object.entries(builds)) {
      assert.equal(await text(`[data-build="${id}"] h3 a`), name);
    }
    // The filter offers the shared ref once by the ref, holding the builds of every version of it,
    // and then each version of it by name, holding only the builds made from that version.
    await page.getByText('More filters').click();
    const options = await page.locator('#godot-ref option').evaluateAll((all) =>
      all.map((o) => [o.value, o.textContent.trim()])
    );
    const values = options.map(([value]) => value);
    assert.equal(new Set(values).size, values.length, JSON.stringify(options));
    const labels = options.map(([, label]) => label);
    assert.equal(new Set(labels).size, labels.length, JSON.stringify(options));
    assert.deepEqual(
      options.filter(([value]) => value.startsWith('4.3-stable')).map(([, label]) => label).sort(),
      ['4.3 fork A', '4.3 fork B', '4.3 stable', '4.3-stable, every version'],
      JSON.stringify(options)
    );
    await page.locator('#godot-ref').selectOption({ label: '4.3 fork B' });
    await page.waitForURL((u) => u.searchParams.get('godot_version_id') === forkB);
    await page.locator(`[data-build="${builds['4.3 fork A']}"]`).waitFor({ state: 'detached' });
    assert.equal(await text(`[data-build="${builds['4.3 fork B']}"] h3 a`), '4.3 fork B');
    await screenshot(page, 'downloads-two-versions-of-one-ref');
    await page.locator('#godot-ref').selectOption({ label: '4.3-stable, every version' });
    await page.waitForURL((u) => !u.searchParams.has('godot_version_id'));
    for (const [name, id] of Object.entries(builds)) {
      assert.equal(await text(`[data-build="${id}"] h3 a`), name);
    }

    await page.goto(origin + '/mine');
    for (const [name, id] of Object.entries(builds)) {
      assert.equal(await text(`.row[data-build="${id}"] strong`), name);
    }

    for (const [name, id] of Object.entries(builds)) {
      await page.goto(`${origin}/builds/${id}`);
      await page.locator('.summary .version').filter({ hasText: name }).waitFor();
      await page.locator('.summary .mono').filter({ hasText: '4.3-stable' }).waitFor();
    }
  } finally {
    await visitor.close();
    psql(
      server.dsn,
      `DELETE FROM jobs WHERE id IN ('${Object.values(builds).join("', '")}');
       DELETE FROM godot_versions WHERE id IN (${forkA}, ${forkB})`
    );
  }
});
