import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  LOCK_KEY,
  MSG_CANCELED,
  MSG_MINT,
  MSG_TICKET,
  MSG_TOO_MANY,
  ensureVerified,
  humanSession,
  loadHumanSession,
  issueTicket,
  mintSession,
  needsCaptcha,
  refreshSession,
  startRotation,
  takeRotationLock,
  verificationPrompt
} from './human.svelte';
import { setUnauthorizedHandler } from './api';
import { downloadArtifact } from './download';

function json(status: number, body: unknown, headers: Record<string, string> = {}) {
  return new Response(JSON.stringify(body), { status, headers });
}

// A fake server: each path answers from its handler; calls are recorded.
function fakeServer(routes: Record<string, () => Response>) {
  const calls: string[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      calls.push(`${init?.method ?? 'GET'} ${url}`);
      const h = routes[url];
      if (!h) throw new Error(`unexpected ${url}`);
      return h();
    })
  );
  return calls;
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  localStorage.clear();
  verificationPrompt.close();
});

describe('rotation lock', () => {
  beforeEach(() => localStorage.clear());

  it('two tabs at one moment: the first takes it, the second sees a fresh lock of another', () => {
    expect(takeRotationLock(localStorage, 'tab1', 1_000_000)).toBe(true);
    expect(takeRotationLock(localStorage, 'tab2', 1_000_500)).toBe(false);
    expect(takeRotationLock(localStorage, 'tab1', 1_000_900)).toBe(true);
    expect(JSON.parse(localStorage.getItem(LOCK_KEY)!)).toEqual({ id: 'tab1', at: 1_000_000 });
  });

  it('takes over a lock older than ten seconds, and an unreadable one', () => {
    localStorage.setItem(LOCK_KEY, JSON.stringify({ id: 'old', at: 1_000_000 }));
    expect(takeRotationLock(localStorage, 'tab2', 1_010_000)).toBe(true);
    localStorage.setItem(LOCK_KEY, '{not json');
    expect(takeRotationLock(localStorage, 'tab3', 1_010_001)).toBe(true);
  });

  it('acts as the owner when storage cannot be used', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      }
    } as unknown as Storage;
    expect(takeRotationLock(broken, 'tab1', 0)).toBe(true);
    expect(takeRotationLock(null, 'tab1', 0)).toBe(true);
  });
});

describe('verification requests', () => {
  it.each([
    [429, MSG_TOO_MANY],
    [503, MSG_TICKET]
  ])('a ticket refused with %d', async (status, message) => {
    fakeServer({ '/api/v1/verify/ticket': () => json(status, { error: 'x' }) });
    await expect(issueTicket()).rejects.toThrow(message);
  });

  it('a mint answered 405 is a CAPTCHA demand only with the edge header', async () => {
    fakeServer({ '/api/v1/verify/mint': () => json(405, {}, { 'x-amzn-waf-action': 'captcha' }) });
    expect(needsCaptcha(await mintSession('t').catch((e) => e))).toBe(true);
    fakeServer({ '/api/v1/verify/mint': () => json(405, {}) });
    const refused = await mintSession('t').catch((e) => e);
    expect(needsCaptcha(refused)).toBe(false);
    expect(refused.message).toBe(MSG_MINT);
  });

  it('a refused renewal leaves the state as it was', async () => {
    fakeServer({ '/api/v1/human-session': () => json(200, { enabled: true, verified: true, expires_in: 120 }) });
    await loadHumanSession();
    fakeServer({ '/api/v1/token/refresh': () => json(409, { error: 'rotation in progress' }) });
    await expect(refreshSession()).resolves.toBe(false);
    expect(humanSession.current).toEqual({ enabled: true, verified: true, expires_in: 120 });
  });
});

describe('ensureVerified', () => {
  it('resolves at once in a token deployment', async () => {
    fakeServer({ '/api/v1/human-session': () => json(200, { enabled: false }) });
    await ensureVerified();
    expect(verificationPrompt.current).toBeNull();
  });

  it('shares one prompt between concurrent callers', async () => {
    fakeServer({ '/api/v1/human-session': () => json(200, { enabled: true, verified: false, expires_in: 0 }) });
    const opened = vi.spyOn(verificationPrompt, 'open');
    const a = ensureVerified();
    const b = ensureVerified();
    expect(a).toBe(b);
    await vi.waitFor(() => expect(verificationPrompt.current).not.toBeNull());
    verificationPrompt.current!.resolve();
    await Promise.all([a, b]);
    expect(opened).toHaveBeenCalledTimes(1);
    expect(verificationPrompt.current).toBeNull();
  });

  // Closing the dialog is worded for where the action was asked for.
  it.each([
    ['the build form', () => ensureVerified(), MSG_CANCELED],
    [
      'a download, where there is no form',
      () => downloadArtifact({ job_id: '01ABC', name: 'godot.zip' }),
      'Verification canceled. The download did not start.'
    ]
  ])('a verification closed from %s', async (_n, action, message) => {
    fakeServer({ '/api/v1/human-session': () => json(200, { enabled: true, verified: false, expires_in: 0 }) });
    const assign = vi.spyOn(window.location, 'assign').mockImplementation(() => {});
    const done = action();
    await vi.waitFor(() => expect(verificationPrompt.current).not.toBeNull());
    verificationPrompt.cancel();
    await expect(done).rejects.toMatchObject({ status: 0, message });
    expect(assign).not.toHaveBeenCalled();
  });
});

describe('startRotation', () => {
  it('counts the stored lifetime down and renews at 60 % of it while the visitor is active', async () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    const calls = fakeServer({
      '/api/v1/human-session': () => json(200, { enabled: true, verified: true, expires_in: 900 }),
      '/api/v1/token/refresh': () => json(200, { verified: true, expires_in: 900 })
    });
    await loadHumanSession();
    const stop = startRotation();
    // 900 s stored; 540 s (60 %) are left after 360 s, so the 12th check renews and none before.
    await vi.advanceTimersByTimeAsync(330_000);
    document.dispatchEvent(new Event('keydown'));
    expect(calls.filter((c) => c.includes('refresh'))).toEqual([]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.filter((c) => c.includes('refresh'))).toEqual(['POST /api/v1/token/refresh']);
    expect(humanSession.current.expires_in).toBe(900);
    stop();
  });

  it('leaves the renewal to the lock holder and an idle visitor\'s session to lapse', async () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    const calls = fakeServer({
      '/api/v1/human-session': () => json(200, { enabled: true, verified: true, expires_in: 300 }),
      '/api/v1/token/refresh': () => json(200, { verified: true, expires_in: 300 })
    });
    await loadHumanSession();
    // Another tab's lock stays fresh for the first 315 s.
    localStorage.setItem(LOCK_KEY, JSON.stringify({ id: 'other', at: Date.now() + 305_000 }));
    const stop = startRotation();
    // Due from 120 s on (60 % of 300 s left), but the other tab renews.
    await vi.advanceTimersByTimeAsync(300_000);
    expect(calls.filter((c) => c.includes('refresh'))).toEqual([]);
    // The lock is free from 315 s, but the visitor has been idle longer than a lifetime.
    await vi.advanceTimersByTimeAsync(150_000);
    expect(calls.filter((c) => c.includes('refresh'))).toEqual([]);
    // A key press makes the visitor active again: the next check renews.
    document.dispatchEvent(new Event('keydown'));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.filter((c) => c.includes('refresh'))).toEqual(['POST /api/v1/token/refresh']);
    stop();
  });
});

describe('verification calls through the request function', () => {
  it('are never answered from the cache, not repeated after a 429, and a 401 is not the sign-in', async () => {
    const unauthorized = vi.fn();
    setUnauthorizedHandler(unauthorized);
    const inits: RequestInit[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit) => {
        inits.push(init);
        if (url === '/api/v1/verify/ticket') return json(429, { error: 'slow down' }, { 'Retry-After': '1' });
        return json(401, { error: 'no session' });
      })
    );
    await expect(issueTicket()).rejects.toThrow(MSG_TOO_MANY);
    await expect(refreshSession()).resolves.toBe(false);
    await expect(loadHumanSession()).rejects.toMatchObject({ status: 401 });
    expect(inits).toHaveLength(3);
    for (const init of inits) expect(init).toMatchObject({ cache: 'no-store', credentials: 'same-origin' });
    expect(unauthorized).not.toHaveBeenCalled();
  });
});
