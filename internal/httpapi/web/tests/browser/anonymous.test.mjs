// The front end of an anonymous deployment against the cvn-server program, with PostgreSQL,
// Redis and dockerd from the test services. A small TLS front on loopback plays the edge: it adds
// the client address and the edge secret and answers the session mint with the CAPTCHA demand
// until the cookie of the stand-in CAPTCHA script is present. The browser gets that stand-in in
// place of the provider's script.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { need, screenshot } from './browser.mjs';

// Without the test services these tests skip, unless the test command requires them.
const services = ['CVN_TEST_DATABASE_URL', 'CVN_TEST_REDIS_URL', 'CVN_TEST_DOCKER_HOST'];
const skip =
  services.some((n) => !process.env[n]) && process.env.CVN_TEST_REQUIRE_SERVICES !== '1'
    ? 'the test services are not running'
    : false;
const env = (n) => (skip ? '' : need(n));
const binary = env('CVN_SERVER_BINARY');
const databaseURL = env('CVN_TEST_DATABASE_URL');
const redisURL = env('CVN_TEST_REDIS_URL');
const dockerHost = env('CVN_TEST_DOCKER_HOST');
const sourceDir = env('CVN_SOURCE_DIR');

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

const work = mkdtempSync(join(tmpdir(), 'cvn-web-anon-'));
let server;
let front;
let origin;
let context;
let serverLog = '';
const database = `cvn_web_${process.pid}_${Date.now()}`;
const mints = [];

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function psql(url, sql) {
  return execFileSync('psql', [url, '-v', 'ON_ERROR_STOP=1', '-qAtc', sql], { encoding: 'utf8' });
}

function withDatabase(url, name) {
  const u = new URL(url);
  u.pathname = '/' + name;
  return u.toString();
}

async function waitHealthy(url, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      http.get(url, (res) => resolve(res.statusCode === 200)).on('error', () => resolve(false));
    });
    if (ok) return;
    if (server.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`cvn-server did not become healthy:\n${serverLog}`);
}

before(async () => {
  if (skip) return;
  psql(databaseURL, `CREATE DATABASE ${database}`);
  const dsn = withDatabase(databaseURL, database);
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=corvane.test',
    '-keyout', join(work, 'key.pem'), '-out', join(work, 'cert.pem')
  ], { stdio: 'ignore' });

  const backendPort = await freePort();
  const frontPort = await freePort();
  origin = `https://corvane.test:${frontPort}`;
  writeFileSync(join(work, 'captcha.key'), 'a'.repeat(64));
  server = spawn(binary, ['-config', join(sourceDir, 'configs/config.yaml')], {
    env: {
      PATH: process.env.PATH,
      CVN_ADDR: `127.0.0.1:${backendPort}`,
      CVN_DATA_DIR: join(work, 'data'),
      CVN_DATABASE_DSN: dsn,
      CVN_REDIS_URL: redisURL,
      CVN_DOCKER_HOST: dockerHost,
      CVN_ARTIFACT_BACKEND: 'fs',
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
    },
    stdio: ['ignore', 'pipe', 'pipe']
  });
  server.stdout.on('data', (d) => (serverLog += d));
  server.stderr.on('data', (d) => (serverLog += d));
  await waitHealthy(`http://127.0.0.1:${backendPort}/healthz`, 60_000);
  psql(dsn, "INSERT INTO godot_versions (name, ref, major, minor, is_default) VALUES ('4.3 stable', '4.3-stable', 4, 3, true)");

  front = https.createServer(
    { key: readFileSync(join(work, 'key.pem')), cert: readFileSync(join(work, 'cert.pem')) },
    (req, res) => {
      const passed = /(^|;\s*)waf_ok=1/.test(req.headers.cookie ?? '');
      if (req.method === 'POST' && req.url === '/api/v1/verify/mint') {
        mints.push(passed);
        if (!passed) {
          res.writeHead(405, { 'x-amzn-waf-action': 'captcha' });
          res.end();
          return;
        }
      }
      const headers = { ...req.headers, 'x-real-ip': '127.0.0.1', 'x-cvn-edge': EDGE_SECRET };
      const up = http.request(
        { host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers },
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

  const profile = join(work, 'profile');
  context = await chromium.launchPersistentContext(profile, {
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
  if (server && server.exitCode === null) {
    server.kill('SIGTERM');
    await new Promise((r) => server.once('exit', r));
  }
  try {
    psql(databaseURL, `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
  } catch {
    // left for the throwaway services to remove
  }
  rmSync(work, { recursive: true, force: true });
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
  assert.deepEqual(mints, [false, true]);
  assert.equal(tickets.length, 1);
  await page.getByRole('heading', { name: /^Build/ }).waitFor();
  await page
    .getByText(/Public progress leaves out|Public build progress is temporarily unavailable/)
    .first()
    .waitFor();
  await screenshot(page, 'public-progress');
});

test('two tabs renew the session once, under one lock', { skip }, async () => {
  const a = context.pages()[0];
  const b = await context.newPage();
  const refreshes = { a: 0, b: 0 };
  a.on('request', (r) => r.url().endsWith('/api/v1/token/refresh') && refreshes.a++);
  b.on('request', (r) => r.url().endsWith('/api/v1/token/refresh') && refreshes.b++);
  await Promise.all([a.goto(origin + '/mine'), b.goto(origin + '/mine')]);
  await a.getByRole('heading', { name: 'Your builds' }).waitFor();
  await b.getByRole('heading', { name: 'Your builds' }).waitFor();
  // A 40 s session is due at once against the 300 s starting estimate; the first check of each
  // tab comes 30 s after its load, and only the lock holder renews.
  await a.waitForTimeout(36_000);
  assert.equal(refreshes.a + refreshes.b, 1, JSON.stringify(refreshes));
  const lock = await a.evaluate(() => JSON.parse(localStorage.getItem('cvn:rotate')));
  assert.equal(typeof lock.id, 'string');
  assert.equal(typeof lock.at, 'number');
  await b.close();
});
