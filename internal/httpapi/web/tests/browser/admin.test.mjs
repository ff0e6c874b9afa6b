// The administration pages of a token deployment against the cvn-server program and its
// PostgreSQL: each page's main actions through the browser, checked against what the API then
// answers. Screenshots of every page land beside the other browser tests' ones.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, screenshot, signIn } from './browser.mjs';
import { skip, tokenDeployment } from './deployment.mjs';
import { commitAll, engineRepository, git } from './server.mjs';

let deployment;
let base;
let browser;
let page;
const errors = [];

before(async () => {
  if (skip) return;
  deployment = await tokenDeployment();
  base = deployment.base;
  browser = await launch();
  page = await signIn(
    browser,
    base + '/admin',
    deployment.adminToken,
    (p) => p.getByRole('heading', { name: 'Administration' }),
    (p) => p.on('pageerror', (e) => errors.push(e.message))
  );
});

after(async () => {
  await browser?.close();
  await deployment?.stop();
});

// Clicks a ConfirmButton in `scope`: the first press arms it, the danger button runs it.
async function confirm(scope, label = 'Delete') {
  await scope.getByRole('button', { name: label, exact: true }).click();
  await scope.locator('.confirm').getByRole('button', { name: label, exact: true }).click();
}

const adminGet = (path) => deployment.admin('GET', path);

test('the index and the tabs of a token administrator', { skip }, async () => {
  const tabs = page.getByRole('navigation', { name: 'Administration' });
  assert.deepEqual(await tabs.getByRole('link').allTextContents(), [
    'Modules',
    'Godot versions',
    'Compatibility',
    'Tokens',
    'Audit log'
  ]);
  await screenshot(page, 'admin-index');

  // Typed in, the Bans page says where bans belong rather than failing.
  await page.goto(base + '/admin/bans');
  await page.getByText('Bans belong to the anonymous deployment').waitFor();
  assert.equal(await page.getByRole('alert').count(), 0);
});

test('an empty build form leads an administrator to the Godot versions page', { skip }, async () => {
  await page.route('**/api/v1/godot-versions', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"versions":[]}' })
  );
  try {
    await page.goto(base + '/new');
    await page.getByText('No Godot versions are registered yet.').waitFor();
    await page.getByRole('link', { name: 'Admin → Godot versions' }).click();
    await page.waitForURL(base + '/admin/godot-versions');
  } finally {
    await page.unroute('**/api/v1/godot-versions');
  }
});

test('modules: add one, change its settings, add and delete a release, delete the module', { skip }, async () => {
  await page.goto(base + '/admin/modules');
  await page.locator('tr[data-module="alpha"]').waitFor();
  await page.getByLabel('Name').fill('zeta');
  await page.getByLabel('Endpoint').fill('https://git.invalid/zeta.git');
  await page.getByLabel('Description').fill('<b>not bold</b>');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  const row = page.locator('tr[data-module="zeta"]');
  await row.waitFor();
  // Text from outside is shown as text.
  await row.getByText('<b>not bold</b>').waitFor();
  assert.equal(await row.locator('b').count(), 0);
  await screenshot(page, 'admin-modules');

  await row.getByRole('link', { name: 'zeta' }).click();
  await page.getByRole('heading', { name: /^zeta/ }).waitFor();
  await page.getByLabel('Description').fill('the zeta module');
  await page.getByLabel('Donation URL').fill('https://donate.example/zeta');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForFunction(() => !document.querySelector('form.panel button[type=submit]')?.disabled);
  let zeta = (await adminGet('/api/v1/admin/modules')).modules.find((m) => m.name === 'zeta');
  assert.equal(zeta.description, 'the zeta module');
  assert.equal(zeta.donation_url, 'https://donate.example/zeta');
  // Saving with the field emptied clears the link.
  await page.getByLabel('Donation URL').fill('');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForFunction(() => !document.querySelector('form.panel button[type=submit]')?.disabled);
  zeta = (await adminGet('/api/v1/admin/modules')).modules.find((m) => m.name === 'zeta');
  assert.ok(!zeta.donation_url, JSON.stringify(zeta));

  await page.getByLabel('Version').fill('1.2');
  await page.getByLabel('Ref').fill('v1.2');
  await page.getByLabel('Oldest minor').fill('2');
  await page.getByLabel('Newest major').fill('4');
  await page.getByRole('checkbox', { name: 'alpha' }).check();
  await page.getByRole('button', { name: 'Add release' }).click();
  const release = page.locator('tr[data-release="1.2"]');
  await release.waitFor();
  await release.getByText('4.2 to 4.x').waitFor();
  await release.getByText('alpha', { exact: true }).waitFor();
  await screenshot(page, 'admin-module');
  const [stored] = (await adminGet('/api/v1/admin/modules/zeta/versions')).versions;
  assert.deepEqual(
    [stored.version, stored.ref, stored.min_godot_minor, stored.max_godot_major, stored.requires],
    ['1.2', 'v1.2', 2, 4, ['alpha']]
  );

  await confirm(release);
  await page.getByText('No releases yet, so no engine offers this module.').waitFor();
  await confirm(page.locator('form.panel').first(), 'Delete module');
  await page.waitForURL(base + '/admin/modules');
  await page.locator('tr[data-module="alpha"]').waitFor();
  assert.equal(await page.locator('tr[data-module="zeta"]').count(), 0);
  assert.ok(!(await adminGet('/api/v1/admin/modules')).modules.some((m) => m.name === 'zeta'));
});

test('a module still in use is kept: a requirement refuses, a pin names the lists', { skip }, async () => {
  await deployment.admin('PUT', '/api/v1/admin/compat/4.3/modules/gamma', { version: '2.0' });
  for (const [name, text, link] of [
    ['alpha', 'module "alpha" is required by gamma; remove those requirements first', false],
    ['gamma', '4.3', true]
  ]) {
    await confirm(page.locator(`tr[data-module="${name}"]`));
    const banner = page.locator('.banner.error').filter({ hasText: text });
    await banner.getByRole('alert').waitFor();
    assert.equal(await banner.getByRole('link', { name: 'Compatibility lists' }).count(), link ? 1 : 0, name);
    if (link) await screenshot(page, 'admin-modules-pinned');
    assert.ok((await adminGet('/api/v1/admin/modules')).modules.some((m) => m.name === name), name);
  }
  await deployment.admin('DELETE', '/api/v1/admin/compat/4.3/modules/gamma');
});

test('engine versions: add, edit, delete', { skip }, async () => {
  await page.goto(base + '/admin/godot-versions');
  await page.getByRole('cell', { name: '4.3-stable' }).waitFor();
  await page.getByLabel('Name').fill('4.4 fork');
  await page.getByLabel('Ref').fill('marrowlight/4.4');
  await page.getByLabel('Major').first().fill('4');
  await page.getByLabel('Minor').fill('4');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  // A ref the repository does not have is refused, naming both; the form keeps what was typed.
  await page
    .getByRole('alert')
    .filter({ hasText: `godot ref "marrowlight/4.4" not found in ${deployment.engine}` })
    .waitFor();
  git(deployment.engine, 'branch', 'marrowlight/4.4');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  const row = page.getByRole('row').filter({ hasText: 'marrowlight/4.4' });
  await row.waitFor();
  await screenshot(page, 'admin-godot-versions');

  await row.getByRole('button', { name: 'Edit' }).click();
  await page.getByRole('heading', { name: 'Edit 4.4 fork' }).waitFor();
  await page.getByLabel('Name').fill('4.4 marrowlight');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('cell', { name: '4.4 marrowlight' }).waitFor();
  let versions = (await adminGet('/api/v1/admin/godot-versions')).versions;
  assert.equal(versions.find((v) => v.ref === 'marrowlight/4.4')?.name, '4.4 marrowlight');

  await confirm(page.getByRole('row').filter({ hasText: 'marrowlight/4.4' }));
  await page.getByRole('row').filter({ hasText: 'marrowlight/4.4' }).waitFor({ state: 'detached' });
  versions = (await adminGet('/api/v1/admin/godot-versions')).versions;
  assert.deepEqual(versions.map((v) => v.ref).sort(), ['4.2-stable', '4.3-stable']);

  // A commit id cannot be looked up in a listing of refs: saved, with a word that it was not checked.
  const commit = git(deployment.engine, 'rev-parse', 'HEAD').trim();
  await page.getByLabel('Name').fill('4.3 pinned');
  await page.getByLabel('Ref').fill(commit);
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await page
    .getByRole('status')
    .filter({ hasText: `Saved 4.3 pinned, but godot ref "${commit}" was not checked: a commit id is found only when a build fetches ${deployment.engine}` })
    .waitFor();
  const pinned = (await adminGet('/api/v1/admin/godot-versions')).versions.find((v) => v.ref === commit);
  await deployment.admin('DELETE', `/api/v1/admin/godot-versions/${pinned.id}`);
});

// A port on 127.0.0.1 where nothing listens.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Whether the whole of `locator` lies inside the page's viewport.
async function inView(locator) {
  const box = await locator.boundingBox();
  const { height } = page.viewportSize();
  return box !== null && box.y >= 0 && box.y + box.height <= height;
}

test('engine versions: an unchecked ref is said beside the form, in view, until dismissed', { skip }, async () => {
  const port = await closedPort();
  const form = page.locator('form.panel');
  const added = [];
  try {
    for (const [width, height] of [
      [1280, 800],
      [390, 844]
    ]) {
      await page.setViewportSize({ width, height });
      await page.goto(base + '/admin/godot-versions');
      await page.getByRole('cell', { name: '4.3 stable' }).waitFor();
      const name = `unreachable ${width}`;
      const repo = `git://127.0.0.1:${port}/engine-${width}.git`;
      await form.getByLabel('Name').fill(name);
      await form.getByLabel('Ref').fill('4.3-stable');
      await form.getByLabel('Repository').fill(repo);
      // The save is held on its way until the page has said that the repository is being checked.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route('**/api/v1/admin/godot-versions', async (route) => {
        if (route.request().method() === 'POST') await held;
        await route.continue();
      });
      await form.getByRole('button', { name: 'Add', exact: true }).click();
      const checking = form.getByRole('status').filter({ hasText: 'Checking the repository…' });
      await checking.waitFor();
      assert.ok(await inView(checking), `checking at ${width} px`);
      release();
      await page.unrouteAll({ behavior: 'wait' });

      // The server's reason, naming the repository and not git's command line, in view beside the
      // form that was just emptied.
      const warning = form.locator('.banner').filter({
        hasText: `Saved ${name}, but godot ref "4.3-stable" was not checked: list refs of ${repo}: the repository could not be reached`
      });
      await warning.waitFor();
      await page.getByRole('cell', { name }).waitFor();
      added.push(name);
      await checking.waitFor({ state: 'detached' });
      assert.equal(await form.getByLabel('Name').inputValue(), '');
      assert.ok(await inView(warning), `warning at ${width} px`);
      assert.doesNotMatch(await warning.textContent(), /ls-remote|fatal|errno/);
      // "4.3 stable" is flagged Preselected: the newer unchecked version does not take its place.
      assert.equal(await warning.locator('.preselected-note').count(), 0);
      await screenshot(page, `admin-godot-versions-unchecked-${width}`);

      // It stays through the next save, and goes when dismissed.
      git(deployment.engine, 'branch', `checked-${width}`);
      await form.getByLabel('Name').fill(`checked ${width}`);
      await form.getByLabel('Ref').fill(`checked-${width}`);
      await form.getByRole('button', { name: 'Add', exact: true }).click();
      await page.getByRole('cell', { name: `checked ${width}` }).waitFor();
      added.push(`checked ${width}`);
      assert.equal(await warning.count(), 1);
      await warning.getByRole('button', { name: 'Dismiss' }).click();
      await warning.waitFor({ state: 'detached' });
    }
  } finally {
    await page.setViewportSize({ width: 1200, height: 900 });
    for (const v of (await adminGet('/api/v1/admin/godot-versions')).versions) {
      if (added.includes(v.name)) await deployment.admin('DELETE', `/api/v1/admin/godot-versions/${v.id}`);
    }
  }
});

test('engine versions: a warning the new row pushed below the viewport is scrolled into view', { skip }, async () => {
  const port = await closedPort();
  const form = page.locator('form.panel');
  const added = [];
  try {
    for (let [width, height] of [
      [1280, 800],
      [390, 844]
    ]) {
      await page.setViewportSize({ width, height });
      await page.goto(base + '/admin/godot-versions');
      await page.getByRole('cell', { name: '4.3 stable' }).waitFor();
      const name = `pushed ${width}`;
      await form.getByLabel('Name').fill(name);
      await form.getByLabel('Ref').fill('4.3-stable');
      await form.getByLabel('Repository').fill(`git://127.0.0.1:${port}/pushed-${width}.git`);
      // The Add button sits on the bottom edge of the viewport (a page too short to scroll that
      // far gets a viewport that ends there).
      const add = form.getByRole('button', { name: 'Add', exact: true });
      const bottom = await add.evaluate((b) => b.getBoundingClientRect().bottom + window.scrollY);
      if (bottom < height) {
        height = Math.floor(bottom);
        await page.setViewportSize({ width, height });
      }
      await add.evaluate((b) => window.scrollBy(0, b.getBoundingClientRect().bottom - window.innerHeight));
      const box = await add.boundingBox();
      assert.ok(Math.abs(box.y + box.height - height) <= 1, `Add ends at ${box.y + box.height} of ${height}`);
      await add.click();

      const warning = form.locator('.banner').filter({ hasText: `Saved ${name}, but` });
      await warning.waitFor();
      await page.getByRole('cell', { name }).waitFor();
      added.push(name);
      await page.waitForFunction(
        (el) => {
          const r = el.getBoundingClientRect();
          // Scroll positions are whole pixels; the warning's edges need not be.
          return r.top >= -1 && r.bottom <= window.innerHeight + 1;
        },
        await warning.elementHandle(),
        { timeout: 5000 }
      );
      await warning.getByRole('button', { name: 'Dismiss' }).click();
    }
  } finally {
    await page.setViewportSize({ width: 1200, height: 900 });
    for (const v of (await adminGet('/api/v1/admin/godot-versions')).versions) {
      if (added.includes(v.name)) await deployment.admin('DELETE', `/api/v1/admin/godot-versions/${v.id}`);
    }
  }
});

test('engine versions: a repository password is masked on the page and kept through an edit', { skip }, async () => {
  const port = await closedPort();
  const secret = 'pw-' + randomBytes(6).toString('hex');
  const repo = `https://u7:${secret}@127.0.0.1:${port}/engine.git`;
  const masked = `https://xxxxx@127.0.0.1:${port}/engine.git`;
  const { id } = await deployment.admin('POST', '/api/v1/admin/godot-versions', {
    name: '4.1 private',
    ref: '4.1-stable',
    repo,
    major: 4,
    minor: 1
  });
  const form = page.locator('form.panel');
  const stored = async () => (await adminGet('/api/v1/admin/godot-versions')).versions.find((v) => v.id === id);
  try {
    await page.goto(base + '/admin/godot-versions');
    const row = page.getByRole('row').filter({ hasText: '4.1 private' });
    await row.getByRole('cell', { name: masked, exact: true }).waitFor();
    await row.getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('heading', { name: 'Edit 4.1 private' }).waitFor();
    assert.equal(await form.getByLabel('Repository').inputValue(), masked);
    const shown = await page.evaluate(
      () => document.body.innerText + [...document.querySelectorAll('input')].map((i) => i.value).join('\n')
    );
    assert.ok(!shown.includes(secret), 'the password is on the page');
    await screenshot(page, 'admin-godot-versions-masked');

    // A save that leaves the masked field as it was keeps the stored repository, unchecked again.
    await form.getByLabel('Name').fill('4.1 private build');
    await form.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('cell', { name: '4.1 private build' }).waitFor();
    assert.equal((await stored()).repo, repo);
    assert.equal(await form.locator('.banner').filter({ hasText: 'Saved 4.1 private build' }).count(), 0);

    // A repository typed over it replaces it.
    const other = `https://127.0.0.1:${port}/other.git`;
    await page.getByRole('row').filter({ hasText: '4.1 private build' }).getByRole('button', { name: 'Edit' }).click();
    await form.getByLabel('Repository').fill(other);
    await form.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('cell', { name: other, exact: true }).waitFor();
    assert.equal((await stored()).repo, other);
  } finally {
    await deployment.admin('DELETE', `/api/v1/admin/godot-versions/${id}`);
  }
});

test('engine versions: a changed repository that still holds the masked credentials is refused before anything is sent', { skip }, async () => {
  const port = await closedPort();
  const other = await closedPort();
  const repo = `https://u7:pw-${randomBytes(6).toString('hex')}@127.0.0.1:${port}/engine.git`;
  const { id } = await deployment.admin('POST', '/api/v1/admin/godot-versions', {
    name: '4.0 private',
    ref: '4.0-stable',
    repo,
    major: 4,
    minor: 0
  });
  const form = page.locator('form.panel');
  const stored = async () => (await adminGet('/api/v1/admin/godot-versions')).versions.find((v) => v.id === id);
  const writes = [];
  const onRequest = (r) => r.url().includes('/api/v1/admin/godot-versions') && r.method() !== 'GET' && writes.push(r.method());
  page.on('request', onRequest);
  try {
    await page.goto(base + '/admin/godot-versions');
    await page.getByRole('row').filter({ hasText: '4.0 private' }).getByRole('button', { name: 'Edit' }).click();
    const field = form.getByLabel('Repository');
    await field.fill(`https://xxxxx@127.0.0.1:${other}/engine.git`);
    await form.getByRole('button', { name: 'Save' }).click();
    await form
      .getByRole('alert')
      .filter({ hasText: 'The repository still holds the masked credentials “xxxxx”: retype the credentials, or clear them.' })
      .waitFor();
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    await screenshot(page, 'admin-godot-versions-mask-refused');
    assert.deepEqual(writes, []);
    assert.equal((await stored()).repo, repo);

    // Credentials typed anew go with the new address.
    const retyped = `https://u7:new-secret@127.0.0.1:${other}/engine.git`;
    await field.fill(retyped);
    await form.getByRole('button', { name: 'Save' }).click();
    await form.locator('.banner').filter({ hasText: 'Saved 4.0 private, but' }).waitFor();
    assert.equal(await form.getByRole('alert').count(), 0);
    assert.deepEqual(writes, ['PATCH']);
    assert.equal((await stored()).repo, retyped);
  } finally {
    page.off('request', onRequest);
    await deployment.admin('DELETE', `/api/v1/admin/godot-versions/${id}`);
  }
});

test('engine versions: a fork of the preselected ref, its flag and the delete that hands the ref to it', { skip }, async () => {
  const forkDir = join(deployment.work, 'fork-of-4.3');
  mkdirSync(forkDir, { recursive: true });
  const forkRepo = engineRepository(forkDir);
  const form = page.locator('form.panel');
  const listed = async () => (await adminGet('/api/v1/admin/godot-versions')).versions;
  const stable = (await listed()).find((v) => v.name === '4.3 stable');
  try {
    await page.goto(base + '/admin/godot-versions');
    await page.getByRole('cell', { name: '4.3 stable' }).waitFor();
    await form.getByLabel('Name').fill('4.3 fork');
    await form.getByLabel('Ref').fill('4.3-stable');
    await form.getByLabel('Repository').fill(forkRepo);
    await form.getByLabel('Minor').fill('3');
    await form.getByLabel('Preselected in the build form').check();
    await form.getByRole('button', { name: 'Add', exact: true }).click();
    const warning = form.locator('.banner').filter({ hasText: 'Saved 4.3 fork, but "4.3 stable" also uses ref 4.3-stable' });
    await warning.waitFor();
    const stableRow = page.getByRole('row').filter({ has: page.getByRole('cell', { name: /^4\.3 stable/ }) });
    const forkRow = page.getByRole('row').filter({ has: page.getByRole('cell', { name: /^4\.3 fork/ }) });
    await forkRow.waitFor();
    // The fork carries the flag, but the form offers the ref as the older version and preselects
    // that one: the table marks it, and the warning does not call the fork preselected.
    assert.deepEqual((await listed()).filter((v) => v.is_default).map((v) => v.name), ['4.3 fork']);
    assert.equal(await stableRow.locator('.tag', { hasText: 'default' }).count(), 1);
    assert.equal(await forkRow.locator('.tag', { hasText: 'default' }).count(), 0);
    await forkRow
      .getByText('Flagged “Preselected”; the build form offers 4.3-stable as 4.3 stable, and preselects it.')
      .waitFor();
    assert.equal(await warning.locator('.preselected-note').count(), 0);
    await screenshot(page, 'admin-godot-versions-fork');

    // Deleting the older version hands the ref to the fork, and the confirmation says so; the
    // fork's own delete hands nothing on.
    await stableRow.getByRole('button', { name: 'Delete', exact: true }).click();
    await stableRow
      .locator('.confirm')
      .getByText(`Delete 4.3 stable? From then on 4.3 fork builds 4.3-stable, from ${forkRepo}.`)
      .waitFor();
    await stableRow.locator('.confirm').getByRole('button', { name: 'Cancel' }).click();
    await forkRow.getByRole('button', { name: 'Delete', exact: true }).click();
    assert.equal(await forkRow.locator('.confirm > span').textContent(), 'Delete 4.3 fork?');
    await forkRow.locator('.confirm').getByRole('button', { name: 'Delete', exact: true }).click();
    await forkRow.waitFor({ state: 'detached' });
    await warning.getByRole('button', { name: 'Dismiss' }).click();
  } finally {
    for (const v of await listed()) {
      if (v.name === '4.3 fork') await deployment.admin('DELETE', `/api/v1/admin/godot-versions/${v.id}`);
    }
    await deployment.admin('PATCH', `/api/v1/admin/godot-versions/${stable.id}`, {
      name: stable.name,
      ref: stable.ref,
      repo: stable.repo,
      major: stable.major,
      minor: stable.minor,
      is_default: true
    });
  }
});

test('engine versions: an unchecked version the build form would preselect says so and offers the one before', { skip }, async () => {
  const port = await closedPort();
  const stable = (await adminGet('/api/v1/admin/godot-versions')).versions.find((v) => v.name === '4.3 stable');
  const flag = (isDefault) =>
    deployment.admin('PATCH', `/api/v1/admin/godot-versions/${stable.id}`, {
      name: stable.name,
      ref: stable.ref,
      repo: stable.repo,
      major: stable.major,
      minor: stable.minor,
      is_default: isDefault
    });
  // No version is flagged: the form preselects the newest, "4.3 stable".
  await flag(false);
  const form = page.locator('form.panel');
  try {
    await page.goto(base + '/admin/godot-versions');
    await page.getByRole('cell', { name: '4.3 stable' }).waitFor();
    await form.getByLabel('Name').fill('4.9 unreachable');
    // A ref of its own: a token deployment's form offers a ref shared with an older version as
    // that older version.
    await form.getByLabel('Ref').fill('4.9-stable');
    await form.getByLabel('Repository').fill(`git://127.0.0.1:${port}/engine-4.9.git`);
    await form.getByLabel('Minor').fill('9');
    await form.getByRole('button', { name: 'Add', exact: true }).click();
    const warning = form.locator('.banner').filter({ hasText: 'Saved 4.9 unreachable, but' });
    const note = warning.locator('.preselected-note');
    await note
      .filter({ hasText: 'No version is flagged “Preselected”, so the build form offers 4.9 unreachable first' })
      .waitFor();
    await screenshot(page, 'admin-godot-versions-preselected-unchecked');
    await warning.getByRole('button', { name: 'Preselect 4.3 stable instead' }).click();
    await note.waitFor({ state: 'detached' });
    await page.getByRole('row').filter({ hasText: '4.3 stable' }).getByText('default').waitFor();
    const versions = (await adminGet('/api/v1/admin/godot-versions')).versions;
    assert.deepEqual(
      versions.filter((v) => v.is_default).map((v) => [v.name, v.ref, v.repo]),
      [['4.3 stable', stable.ref, stable.repo]]
    );
    // The warning itself stays until it is dismissed.
    await warning.getByRole('button', { name: 'Dismiss' }).click();
  } finally {
    for (const v of (await adminGet('/api/v1/admin/godot-versions')).versions) {
      if (v.name === '4.9 unreachable') await deployment.admin('DELETE', `/api/v1/admin/godot-versions/${v.id}`);
    }
    await flag(true);
  }
});

test('engine versions: a discovery preview lists the new minor, the import records it', { skip }, async () => {
  commitAll(deployment.engine, 'the next minor', '4.4-stable');
  await page.goto(base + '/admin/godot-versions');
  await page.getByRole('cell', { name: '4.3-stable' }).waitFor();
  const panel = page.locator('section.panel').filter({ hasText: 'Auto-populate' });
  await panel.getByLabel('Repository').fill(deployment.engine);
  await panel.getByRole('button', { name: 'Preview' }).click();
  // A dry run lists every stable minor of the major; the import then skips the recorded one.
  await panel.getByText(/Would import 2, skipped\s+0\./).waitFor();
  await panel.getByText(/— 4\.4-stable$/).waitFor();
  assert.equal(await page.getByRole('cell', { name: '4.4-stable' }).count(), 0, 'a preview writes nothing');
  await screenshot(page, 'admin-godot-versions-preview');
  await confirm(panel, 'Import 2');
  await panel.getByText(/Imported 1, skipped\s+1\./).waitFor();
  await page.getByRole('cell', { name: '4.4-stable' }).waitFor();
  const versions = (await adminGet('/api/v1/admin/godot-versions')).versions;
  assert.deepEqual(versions.map((v) => v.ref).sort(), ['4.2-stable', '4.3-stable', '4.4-stable']);
  assert.equal(versions.find((v) => v.is_default)?.ref, '4.3-stable', 'the preselection stays');
});

test('module discovery: a dry run writes nothing, the import records the releases, a suggestion is accepted', { skip }, async () => {
  // Tag v1.0 declares its minimum in cvn.yaml; tag v2.0 says nothing, and only the default
  // branch's README names an engine, which discovery offers for review rather than applies.
  const repo = join(deployment.work, 'omega');
  mkdirSync(repo);
  writeFileSync(join(repo, 'cvn.yaml'), 'min_godot: "4.2"\n');
  writeFileSync(join(repo, 'register_types.h'), '// omega\n');
  commitAll(repo, 'omega 1.0', 'v1.0');
  rmSync(join(repo, 'cvn.yaml'));
  commitAll(repo, 'omega 2.0', 'v2.0');
  writeFileSync(join(repo, 'README.md'), '# omega\n\nRequires Godot 4.3 or later.\n');
  commitAll(repo, 'readme');
  await deployment.admin('POST', '/api/v1/admin/modules', { name: 'omega', endpoint: repo });

  await page.goto(base + '/admin/modules/omega');
  const panel = page.locator('section.panel').filter({ hasText: 'Discover releases' });
  await panel.getByRole('button', { name: 'Preview' }).click();
  const preview = panel.locator('.discovery');
  await preview.getByText(/Would import \d+, skipped\s+0, 1 needing review\./).waitFor();
  await preview.getByText(/v1\.0 — needs 4\.2 or newer/).waitFor();
  await preview.getByText(/v2\.0 — no minimum/).waitFor();
  await screenshot(page, 'admin-discovery-preview');
  assert.deepEqual((await adminGet('/api/v1/admin/modules/omega/versions')).versions, []);

  const importLabel = await panel.getByRole('button', { name: /^Import \d+$/ }).textContent();
  await confirm(panel, importLabel);
  await panel.getByText(/Imported \d+, skipped\s+0, 1 needing review\./).waitFor();
  const v1 = page.locator('tr[data-release="v1.0"]');
  const v2 = page.locator('tr[data-release="v2.0"]');
  await v1.getByText('4.2 or newer').waitFor();
  await v2.getByText('needs review').waitFor();
  const suggestion = v2.locator('.suggestion').first();
  await suggestion.getByText('Requires Godot 4.3 or later.').waitFor();
  await screenshot(page, 'admin-discovery-imported');
  const stored = (await adminGet('/api/v1/admin/modules/omega/versions')).versions;
  assert.equal(stored.length, Number(importLabel.replace('Import ', '')));

  await suggestion.getByRole('button', { name: 'Accept' }).click();
  await v2.locator('.suggestion').waitFor({ state: 'detached' });
  assert.equal((await v2.getByRole('cell').nth(2).textContent()).trim(), '4.3 or newer');
  const accepted = (await adminGet('/api/v1/admin/modules/omega/versions')).versions.find(
    (v) => v.version === 'v2.0'
  );
  assert.deepEqual([accepted.min_godot_major, accepted.min_godot_minor], [4, 3]);
  assert.deepEqual((await adminGet('/api/v1/admin/modules/omega/suggestions')).suggestions.filter((x) => x.version === 'v2.0'), []);
});

test('compatibility: pin a default, regenerate, unpin', { skip }, async () => {
  await page.goto(base + '/admin/compat?minor=4.3');
  const alpha = page.getByRole('row').filter({ has: page.getByRole('link', { name: 'alpha', exact: true }) });
  await alpha.waitFor();
  assert.equal(await alpha.getByRole('cell').nth(1).textContent(), '1.0');
  await screenshot(page, 'admin-compat');

  await alpha.getByRole('button', { name: 'Set default…' }).click();
  const panel = page.locator('section.side-panel');
  assert.equal(await panel.getByLabel('Version to pin').inputValue(), '1.0');
  await panel.getByLabel('Version to pin').selectOption('0.9');
  await screenshot(page, 'admin-compat-pin');
  await panel.getByRole('button', { name: 'Pin' }).click();
  await page.getByRole('status').filter({ hasText: 'alpha now defaults to 0.9 on 4.3' }).waitFor();
  await alpha.getByText('pinned').waitFor();
  assert.equal(await alpha.getByRole('cell').nth(1).textContent(), '0.9');

  await page.getByRole('button', { name: 'Release stale rows' }).click();
  await page.getByRole('status').filter({ hasText: /^Rebuilt \d+ generated entries on 4.3/ }).waitFor();
  assert.equal(await alpha.getByRole('cell').nth(1).textContent(), '0.9', 'a pin survives');

  await confirm(alpha, 'Unpin');
  await page.getByRole('status').filter({ hasText: 'alpha is removed from 4.3' }).waitFor();
  const compat = await adminGet('/api/v1/admin/compat/4.3');
  assert.notEqual(compat.modules.find((m) => m.name === 'alpha')?.origin, 'admin');
});

test('tokens: issue one with an allowance, copy it once, revoke it', { skip }, async () => {
  await page.goto(base + '/admin/tokens');
  await page.getByRole('cell', { name: 'web user' }).waitFor();
  await page.getByLabel('Name', { exact: true }).fill('ci runner');
  await page.getByRole('radio', { name: /At most/ }).check();
  await page.getByRole('spinbutton', { name: 'Builds per window' }).fill('3');
  await page.getByLabel('Window', { exact: true }).fill('12h');
  await page.getByRole('button', { name: 'Issue' }).click();
  const issued = page.locator('section.issued');
  await issued.getByRole('heading', { name: 'Copy this now' }).waitFor();
  const text = await issued.locator('.token-text').textContent();
  assert.match(text, /^cvn_/);
  await screenshot(page, 'admin-tokens-issued');
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
  assert.ok(!stored.includes(text), 'the issued token is never stored');
  const me = await fetch(base + '/api/v1/session', { headers: { Authorization: `Bearer ${text}` } });
  assert.equal(me.status, 200, 'the issued token signs in');
  const listed = (await adminGet('/api/v1/admin/tokens')).tokens.find((t) => t.name === 'ci runner');
  assert.deepEqual(
    [listed.quota?.limit, listed.quota?.window],
    [3, '12h0m0s'],
    JSON.stringify(listed)
  );
  await issued.getByRole('button', { name: 'Done' }).click();
  await issued.waitFor({ state: 'detached' });

  // The token this page is signed in with warns that revoking it ends this session too; the
  // warning is left unconfirmed.
  const mine = page.getByRole('row').filter({ has: page.getByRole('cell', { name: /^bootstrap/ }) });
  await mine.getByRole('button', { name: 'Revoke', exact: true }).click();
  await mine.locator('.confirm').getByText('You are signed in with this token: this session ends too').waitFor();
  await mine.locator('.confirm').getByRole('button', { name: 'Cancel' }).click();

  const row = page.getByRole('row').filter({ hasText: 'ci runner' });
  await confirm(row, 'Revoke');
  await row.waitFor({ state: 'detached' });
  const after = await fetch(base + '/api/v1/session', { headers: { Authorization: `Bearer ${text}` } });
  assert.equal(after.status, 401, 'a revoked token no longer signs in');
  await screenshot(page, 'admin-tokens');
});

test('the audit log filters by action and shows one detail at a time', { skip }, async () => {
  // The server writes audit events in batches, once a second: the page lists the revoke of the
  // test before only once it is stored.
  const auth = { headers: { Authorization: `Bearer ${deployment.adminToken}` } };
  const deadline = Date.now() + 20000;
  for (;;) {
    const res = await fetch(base + '/api/v1/admin/audit?action=token.revoke', auth);
    assert.equal(res.status, 200);
    if ((await res.json()).events.length > 0) break;
    assert.ok(Date.now() < deadline, 'the revoke reaches the audit log');
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.goto(base + '/admin/audit');
  const rows = page.locator('table.audit tbody tr:not(.detail-row)');
  await rows.first().waitFor();
  const actions = page.getByRole('group', { name: 'Action' });
  await actions.getByRole('button', { name: 'token.revoke' }).click();
  // Waits for the filtered rows themselves: while the list reloads it is empty, and "every row"
  // of no rows holds at once.
  await page.waitForFunction(() => {
    const cells = [
      ...document.querySelectorAll('table.audit tbody tr:not(.detail-row) td.mono:nth-child(3)')
    ];
    return cells.length > 0 && cells.every((td) => td.textContent === 'token.revoke');
  });
  assert.equal(await rows.count(), 1);
  assert.equal(await actions.getByRole('button', { name: 'token.revoke' }).getAttribute('aria-pressed'), 'true');
  await screenshot(page, 'admin-audit');

  await actions.getByRole('button', { name: 'catalog.write' }).click();
  await page.waitForFunction(
    () => document.querySelectorAll('table.audit tbody tr:not(.detail-row)').length > 1
  );
  assert.equal(await actions.getByRole('button', { name: 'token.revoke' }).getAttribute('aria-pressed'), 'false');
  const openable = page.locator('table.audit tr.openable');
  await openable.nth(0).click();
  await page.locator('tr.detail-row pre').waitFor();
  // The keyboard opens a row through the button in it.
  const second = openable.nth(1).getByRole('button');
  await second.focus();
  await page.keyboard.press('Enter');
  await openable.nth(1).locator('button[aria-expanded="true"]').waitFor();
  assert.equal(await page.locator('tr.detail-row').count(), 1, 'one detail at a time');
  assert.equal(await openable.nth(0).getByRole('button').getAttribute('aria-expanded'), 'false');

  // A filter that matches nothing says so.
  await page.getByLabel('Token id').fill('999999');
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByText('Nothing recorded for this filter.').waitFor();
  assert.deepEqual(errors, []);
});
