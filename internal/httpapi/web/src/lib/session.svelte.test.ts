import { afterEach, describe, expect, it, vi } from 'vitest';
import { api } from './api';
import { FOCUS_REREAD_MS, Session, anonymousAdministrator } from './session.svelte';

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

describe('anonymousAdministrator', () => {
  it.each([
    ['a forward-authenticated administrator', () => json(200, { name: 'ada', is_admin: true }), true],
    ['a visitor', () => json(401, { error: 'unauthorized' }), false],
    ['an unreachable server', () => Promise.reject(new TypeError('Failed to fetch')), false]
  ])('%s', async (_n, identity, want) => {
    const fetchMock = vi.fn(async (_url: string) => identity());
    vi.stubGlobal('fetch', fetchMock);
    expect(await anonymousAdministrator()).toBe(want);
    expect(fetchMock.mock.calls.map((c) => c[0])).toEqual(['/api/v1/admin/identity']);
  });
});
