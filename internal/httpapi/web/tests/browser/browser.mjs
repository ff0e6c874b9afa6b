// Headless Chromium (Debian's package) driven by playwright-core, with a fresh profile per
// launch.
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const shotsDir = process.env.CVN_WEB_SCREENSHOTS || join(tmpdir(), 'cvn-web-screenshots');

export function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: these tests run under the browser CTest driver`);
  return v;
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'cvn-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CVN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1200, height: 900 },
    acceptDownloads: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage'
    ]
  });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

export async function screenshot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: join(shotsDir, `${name}.png`), fullPage: true });
}

// Everything the page keeps in its storage, as one text.
export async function storageText(page) {
  return page.evaluate(() => {
    const dump = (s) => Object.keys(s).map((k) => `${k}=${s.getItem(k)}`).join('\n');
    return `${dump(localStorage)}\n${dump(sessionStorage)}\n${document.cookie}`;
  });
}

// The first page of `browser` signed in with the API token `token` at `url`; resolves once the
// locator `ready(page)` shows. `onPage` sees the page before it opens (to collect its errors).
export async function signIn(browser, url, token, ready, onPage = () => {}) {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  onPage(page);
  await page.goto(url);
  await page.getByLabel('API token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await ready(page).waitFor();
  return page;
}
