import { afterEach, describe, expect, it, vi } from 'vitest';
import { api } from './api';
import { FOCUS_REREAD_MS, Session } from './session.svelte';

function json(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status });
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  sessionStorage.clear();
});

describe('Session', () => {
  it('reads the user once per load, on focus at most once a minute, and forgets it after a 401', async () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    const calls: string[] = [];
    let builds = () => json(200, { builds: [] });
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        calls.push(url);
        if (url === '/api/v1/human-session') return json(200, { enabled: false });
        if (url === '/api/v1/session') return json(200, { name: 'ada', is_admin: false });
        return builds();
      })
    );
    const session = new Session();
    const stop = session.start();
    await vi.advanceTimersByTimeAsync(0);
    expect([session.ready, session.anonymous, session.user?.name]).toEqual([true, false, 'ada']);
    expect(calls).toEqual(['/api/v1/human-session', '/api/v1/session']);

    const reads = () => calls.filter((c) => c === '/api/v1/session').length;
    await vi.advanceTimersByTimeAsync(FOCUS_REREAD_MS - 1);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(reads()).toBe(2);

    // A page's request answered 401: the token was revoked or the session ended.
    builds = () => json(401, { error: 'unauthorized' });
    await expect(api.listBuilds()).rejects.toMatchObject({ status: 401 });
    expect(session.user).toBeNull();
    stop();

    // The next load of this tab asks the session route alone.
    calls.length = 0;
    const next = new Session();
    const stopNext = next.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(['/api/v1/session']);
    stopNext();
  });
});

describe('Session in an anonymous deployment', () => {
  const ada = () => json(200, { name: 'ada', is_admin: true });
  const refused = () => json(403, { error: 'forbidden' });
  const unreachable = () => Promise.reject(new TypeError('Failed to fetch'));
  // A proxy that guards only the administration paths may answer with its own sign-in page.
  const signInPage = () => new Response('<html>sign in</html>', { status: 200 });
  const broken = () => json(500, { error: 'boom' });
  it.each([
    ['a direct load of /mine by an administrator', '/mine', ada, 'ada', ''],
    ['a direct load of /new by an administrator', '/new', ada, 'ada', ''],
    ['a build page by an administrator', '/builds/01ABC', ada, 'ada', ''],
    ['/admin by an administrator', '/admin/bans', ada, 'ada', ''],
    ['a visitor', '/new', refused, null, ''],
    ['a visitor under /admin', '/admin', refused, null, ''],
    ['a proxy sign-in page outside /admin', '/', signInPage, null, ''],
    ['an unreachable identity outside /admin', '/mine', unreachable, null, ''],
    ['a failing identity under /admin', '/admin', broken, null, 'boom']
  ])('%s', async (_n, path, identity, name, loadError) => {
    history.replaceState(null, '', path);
    const calls: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        calls.push(url);
        if (url === '/api/v1/human-session') return json(200, { enabled: true, verified: false });
        if (url === '/api/v1/admin/identity') return identity();
        throw new Error(`unexpected ${url}`);
      })
    );
    const session = new Session();
    const stop = session.start();
    await vi.waitFor(() => expect(session.ready).toBe(true));
    stop();
    // One answer per load, whatever the page: the identity is asked once, and only here.
    expect(calls).toEqual(['/api/v1/human-session', '/api/v1/admin/identity']);
    expect([session.anonymous, session.user?.name ?? null, session.loadError]).toEqual([
      true,
      name,
      loadError
    ]);
    if (name) expect(session.user).toMatchObject({ is_admin: true, external: true });
    history.replaceState(null, '', '/');
  });
});
