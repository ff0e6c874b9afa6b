// A token deployment of the cvn-server program that really builds: the bootstrap administrator
// token, the stand-in engine repository, the local builder images on the test services' Docker
// daemon, artifacts as files. The catalog is written through the administration API:
//   engine "4.3 stable" (ref 4.3-stable from the stand-in repository, the default) and
//   "4.2 stable"; modules alpha (1.0 and 0.9), beta (only the moving branch main), gamma (2.0,
//   requires alpha). The module endpoints do not resolve, so a build with modules fails while
//   fetching them; builds without modules succeed.
import { randomBytes } from 'node:crypto';
import { call, engineRepository, git, skipWithout, startServer } from './server.mjs';

export const skip = skipWithout(['CVN_TEST_DATABASE_URL', 'CVN_TEST_DOCKER_HOST']);

// With `rateLimits` the server keeps its default request limits, and the test's own calls
// leave from 127.0.0.2 (the browser's address, 127.0.0.1, keeps its whole allowance). `env` adds
// settings of the program's environment.
export async function tokenDeployment({ rateLimits = false, env = {} } = {}) {
  const from = rateLimits ? '127.0.0.2' : undefined;
  const adminToken = 'cvn_' + randomBytes(24).toString('hex');
  let engine = '';
  const server = await startServer((work) => {
    engine = engineRepository(work);
    // A version's ref must be in its repository; 4.2's is a branch, so that the engine's releases
    // (its tags) stay 4.3 alone.
    git(engine, 'branch', '4.2-stable');
    return {
      CVN_ADMIN_BOOTSTRAP_TOKEN: adminToken,
      CVN_DOCKER_HOST: process.env.CVN_TEST_DOCKER_HOST,
      CVN_GODOT_REPO: engine,
      CVN_WORKERS: '2',
      CVN_JOBS: '2',
      CVN_BUILD_POLL_INTERVAL: '1s',
      ...(rateLimits ? {} : { CVN_RATE_LIMIT_ENABLED: 'false' }),
      ...env
    };
  });
  const admin = (method, path, body) => call(server.base, adminToken, method, path, body, from);
  try {
    await admin('POST', '/api/v1/admin/godot-versions', {
      name: '4.3 stable',
      ref: '4.3-stable',
      repo: engine,
      major: 4,
      minor: 3,
      is_default: true
    });
    await admin('POST', '/api/v1/admin/godot-versions', {
      name: '4.2 stable',
      ref: '4.2-stable',
      major: 4,
      minor: 2
    });
    const release = (version, ref, extra = {}) => ({
      version,
      ref,
      min_godot_major: 4,
      min_godot_minor: 0,
      ...extra
    });
    const modules = {
      alpha: [release('1.0', 'v1.0'), release('0.9', 'v0.9')],
      beta: [release('main', 'refs/heads/main')],
      gamma: [release('2.0', 'v2.0', { requires: ['alpha'] })]
    };
    for (const [name, releases] of Object.entries(modules)) {
      await admin('POST', '/api/v1/admin/modules', {
        name,
        endpoint: `https://git.invalid/${name}.git`,
        description: `the ${name} module`
      });
      for (const r of releases) await admin('POST', `/api/v1/admin/modules/${name}/versions`, r);
    }
    const user = await admin('POST', '/api/v1/admin/tokens', { name: 'web user' });
    const asUser = (method, path, body) => call(server.base, user.token, method, path, body, from);
    return { ...server, adminToken, userToken: user.token, admin, asUser, engine };
  } catch (err) {
    const log = server.log();
    await server.stop();
    throw new Error(`${err.message}\n${log}`);
  }
}

// The build's record once `done` holds for it; fails after `ms`.
export async function waitBuild(deployment, id, done, ms = 240_000) {
  const end = Date.now() + ms;
  let view;
  while (Date.now() < end) {
    view = await deployment.admin('GET', `/api/v1/builds/${id}`);
    if (done(view)) return view;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`build ${id} is still ${view?.status}:\n${deployment.log()}`);
}

export const terminal = (v) => ['succeeded', 'failed', 'canceled'].includes(v.status);
