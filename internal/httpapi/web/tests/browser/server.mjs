// The cvn-server program for the browser tests: a fresh database on the PostgreSQL of the test
// services, the program started with the settings a test names, and everything removed again.
// CTest passes the program (CVN_SERVER_BINARY) and the source tree (CVN_SOURCE_DIR); the
// services come from scripts/services.sh.
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { need } from './browser.mjs';

// Without the test services the browser tests skip, unless the test command requires them.
export function skipWithout(services) {
  return services.some((n) => !process.env[n]) && process.env.CVN_TEST_REQUIRE_SERVICES !== '1'
    ? 'the test services are not running'
    : false;
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function psql(url, sql) {
  return execFileSync('psql', [url, '-v', 'ON_ERROR_STOP=1', '-qAtc', sql], { encoding: 'utf8' });
}

function withDatabase(url, name) {
  const u = new URL(url);
  u.pathname = '/' + name;
  return u.toString();
}

function healthy(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    }).on('error', () => resolve(false));
  });
}

// Runs git in `repo` with a fixed author, for the fixture repositories.
export function git(repo, ...args) {
  return execFileSync('git', ['-C', repo, ...args], {
    encoding: 'utf8',
    env: {
      ...process.env,
      GIT_AUTHOR_NAME: 'cvn',
      GIT_AUTHOR_EMAIL: 'cvn@example.com',
      GIT_COMMITTER_NAME: 'cvn',
      GIT_COMMITTER_EMAIL: 'cvn@example.com'
    }
  });
}

// Commits everything in `repo` (made a repository on branch main first when it is none) and tags
// the commit with `tag` when one is given.
export function commitAll(repo, message, tag) {
  if (!existsSync(join(repo, '.git'))) git(repo, 'init', '-q', '-b', 'main');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '--allow-empty', '-m', message);
  if (tag) git(repo, 'tag', tag);
}

// The stand-in engine repository (the runner's test tree, tagged 4.3-stable) below `dir`; its
// build writes a real program into bin/ and takes stand_in_sleep=<s> and stand_in_fail=<n>.
export function engineRepository(dir) {
  const repo = join(dir, 'engine');
  cpSync(join(need('CVN_SOURCE_DIR'), 'internal/runner/testdata/engine'), repo, { recursive: true });
  commitAll(repo, 'stand-in engine', '4.3-stable');
  return repo;
}

// Starts cvn-server on a fresh database with `env` added to its environment. The answer holds
// the program's base URL, its collected output, the directory it may use, the database URL and
// stop(), which ends the program and drops the database.
export async function startServer(env = {}) {
  const binary = need('CVN_SERVER_BINARY');
  const databaseURL = need('CVN_TEST_DATABASE_URL');
  const work = mkdtempSync(join(tmpdir(), 'cvn-web-'));
  const database = `cvn_web_${process.pid}_${Date.now()}`;
  psql(databaseURL, `CREATE DATABASE ${database}`);
  const dsn = withDatabase(databaseURL, database);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let log = '';
  const child = spawn(binary, ['-config', join(need('CVN_SOURCE_DIR'), 'configs/config.yaml')], {
    env: {
      PATH: process.env.PATH,
      CVN_ADDR: `127.0.0.1:${port}`,
      CVN_DATA_DIR: join(work, 'data'),
      CVN_DATABASE_DSN: dsn,
      CVN_ARTIFACT_BACKEND: 'fs',
      ...(typeof env === 'function' ? env(work) : env)
    },
    stdio: ['ignore', 'pipe', 'pipe']
  });
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
    try {
      psql(databaseURL, `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    } catch {
      // left for the throwaway services to remove
    }
    rmSync(work, { recursive: true, force: true });
  };

  const end = Date.now() + 90_000;
  while (Date.now() < end) {
    if (await healthy(`${base}/healthz`)) {
      return { base, work, dsn, stop, log: () => log };
    }
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  await stop();
  throw new Error(`cvn-server did not become healthy:\n${log}`);
}

// One JSON call to the API with a bearer token; the parsed answer, or an error with its text.
// With `from`, the call leaves from that loopback address, so that the rate limit of the
// browser's address (127.0.0.1) is not spent by the test's own calls.
export async function call(base, token, method, path, body, from) {
  if (from) return callFrom(from, base, token, method, path, body);
  const res = await fetch(base + path, {
    method,
    headers: {
      Authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' })
    },
    body: body === undefined ? undefined : JSON.stringify(body)
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Waits out the rate limit of its own address as the server asks (Retry-After) and sends again.
async function callFrom(from, base, token, method, path, body) {
  for (;;) {
    const got = await sendFrom(from, base, token, method, path, body);
    if (got.status !== 429) return got.result();
    await new Promise((r) => setTimeout(r, Number(got.retryAfter || 1) * 1000));
  }
}

function sendFrom(from, base, token, method, path, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(
      base + path,
      {
        method,
        localAddress: from,
        headers: {
          Authorization: `Bearer ${token}`,
          ...(payload === undefined ? {} : { 'Content-Type': 'application/json' })
        }
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () =>
          resolve({
            status: res.statusCode,
            retryAfter: res.headers['retry-after'],
            result: () => {
              if (res.statusCode < 200 || res.statusCode > 299) {
                throw new Error(`${method} ${path}: ${res.statusCode} ${text}`);
              }
              return text ? JSON.parse(text) : null;
            }
          })
        );
      }
    );
    req.on('error', reject);
    req.end(payload);
  });
}
