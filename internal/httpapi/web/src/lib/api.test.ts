import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  ApiError,
  MAX_RETRY_WAIT_S,
  NETWORK_MESSAGE,
  api,
  retryAfterSeconds,
  slowDown,
  auditQuery,
  buildFilterQuery,
  setUnauthorizedHandler,
  targetQuery
} from './api';

describe('query strings', () => {
  it.each([
    ['nothing set', buildFilterQuery({}), ''],
    ['no filter', buildFilterQuery(undefined), ''],
    [
      'repeats status and module, scope all left out',
      buildFilterQuery({
        before: 'B',
        limit: 24,
        scope: 'all',
        module: ['a', 'b'],
        status: ['queued', 'failed'],
        platform: 'windows'
      }),
      '?status=queued&status=failed&module=a&module=b&platform=windows&limit=24&before=B'
    ],
    ['scope mine kept', buildFilterQuery({ scope: 'mine', limit: 25 }), '?scope=mine&limit=25'],
    [
      'single members in their order',
      buildFilterQuery({ cache_key: 'k', godot_ref: '4.3-stable', precision: 'double', runtime: 'mono', target: 'editor', arch: 'arm64' }),
      '?arch=arm64&target=editor&runtime=mono&precision=double&godot_ref=4.3-stable&cache_key=k'
    ],
    ['target: only set members', targetQuery({ platform: 'macos', runtime: 'standard' }), '?platform=macos&runtime=standard'],
    ['target: none', targetQuery(undefined), ''],
    ['audit: only set members', auditQuery({ action: 'token.create', limit: 50, token_id: '' }), '?action=token.create&limit=50'],
    ['audit: empty', auditQuery({}), '']
  ])('%s', (_name, got, want) => {
    expect(got).toBe(want);
  });
});

function answer(status: number, body?: unknown, statusText = '') {
  return new Response(body === undefined ? null : typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    statusText
  });
}

describe('request', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    setUnauthorizedHandler(() => {});
  });

  it('sends JSON with the caller headers on top and returns the parsed body', async () => {
    const fetchMock = vi.fn(async () => answer(201, { id: 'j1' }));
    vi.stubGlobal('fetch', fetchMock);
    await expect(api.createBuild({ godot_ref: 'x' }, 'key-1')).resolves.toEqual({ id: 'j1' });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/v1/builds');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', 'Idempotency-Key': 'key-1' });
    expect(init.body).toBe('{"godot_ref":"x"}');
  });

  it('answers nothing for 204', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => answer(204)));
    await expect(api.signOut()).resolves.toBeUndefined();
  });

  it.each([
    ['the error member', answer(409, { error: 'build is not running' }, 'Conflict'), 409, 'build is not running'],
    ['the status text without JSON', answer(502, '<html>', 'Bad Gateway'), 502, 'Bad Gateway'],
    ['the number when there is no status text', answer(503, ''), 503, '503']
  ])('maps a failure to its message: %s', async (_n, res, status, message) => {
    vi.stubGlobal('fetch', vi.fn(async () => res));
    const err = await api.getBuild('x').catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(status);
    expect(err.message).toBe(message);
  });

  it('reports an unreachable server with status 0', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    const err = await api.health().catch((e) => e);
    expect(err).toMatchObject({ status: 0, message: NETWORK_MESSAGE });
  });

  it('calls the unauthorized handler for a 401 outside the session routes only', async () => {
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    vi.stubGlobal('fetch', vi.fn(async () => answer(401, { error: 'unauthorized' })));
    await expect(api.signIn('cvn_bad')).rejects.toMatchObject({ status: 401, message: 'unauthorized' });
    await expect(api.session()).rejects.toMatchObject({ status: 401 });
    expect(handler).not.toHaveBeenCalled();
    await expect(api.listBuilds()).rejects.toMatchObject({ status: 401 });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('encodes path segments taken from user data', async () => {
    const fetchMock = vi.fn(async (_url: string) => answer(204));
    vi.stubGlobal('fetch', fetchMock);
    await api.admin.deleteModuleVersion('my mod', 'release/1.0');
    expect(fetchMock.mock.calls[0][0]).toBe('/api/v1/admin/modules/my%20mod/versions/release%2F1.0');
    expect(api.artifactURL({ job_id: 'j 1', name: 'a#b.zip' })).toBe('/api/v1/builds/j%201/artifacts/a%23b.zip');
  });
});

describe('429 answers', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const limited = (after: string) =>
    new Response(JSON.stringify({ error: 'too many requests' }), {
      status: 429,
      headers: { 'Retry-After': after }
    });

  it('a read waits as long as asked, capped, shows the wait and is sent again twice at most', async () => {
    vi.useFakeTimers();
    const fetchMock = vi
      .fn()
      .mockResolvedValueOnce(limited('3'))
      .mockResolvedValueOnce(limited('600'))
      .mockResolvedValueOnce(answer(200, { builds: [] }));
    vi.stubGlobal('fetch', fetchMock);
    const waits: number[] = [slowDown.seconds];
    const got = api.listBuilds();
    await vi.advanceTimersByTimeAsync(2999);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    waits.push(slowDown.seconds);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    waits.push(slowDown.seconds);
    await vi.advanceTimersByTimeAsync(MAX_RETRY_WAIT_S * 1000);
    await expect(got).resolves.toEqual({ builds: [] });
    waits.push(slowDown.seconds);
    expect(waits).toEqual([0, 3, MAX_RETRY_WAIT_S, 0]);

    fetchMock.mockReset();
    fetchMock.mockResolvedValue(limited('1'));
    const refused = api.getBuild('x').catch((e) => e as ApiError);
    await vi.advanceTimersByTimeAsync(2000);
    const err = (await refused) as ApiError;
    expect(fetchMock).toHaveBeenCalledTimes(3);
    expect(err).toMatchObject({ status: 429 });
    expect(err.message).toBe('too many requests: the server asked us to slow down. Try again in 1 s.');
  });

  it.each([
    ['75', 'too many requests. Try again in 1 min 15 s.'],
    ['60', 'too many requests. Try again in 1 min.'],
    // a spent daily allowance: 23 h 57 min 3 s, rounded up to the minute
    ['86223', 'too many requests. Try again in 23 h 58 min.'],
    ['86400', 'too many requests. Try again in 24 h.']
  ])('a write refused with Retry-After %s is not sent again and gives the reason and the wait', async (after, want) => {
    const fetchMock = vi.fn(async () => limited(after));
    vi.stubGlobal('fetch', fetchMock);
    const err = (await api.createBuild({}, 'key-1').catch((e) => e)) as ApiError;
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(err).toMatchObject({ status: 429, message: want });
    expect(slowDown.seconds).toBe(0);
  });

  it('a waiting read ends when its caller aborts it', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => limited('5')));
    const abort = new AbortController();
    const got = api.lookupBuilds({}, abort.signal).catch((e) => e);
    await new Promise((r) => setTimeout(r, 0));
    abort.abort();
    expect(await got).toMatchObject({ name: 'AbortError' });
    expect(slowDown.seconds).toBe(0);
  });

  it.each([
    ['5', 5],
    ['0', 1],
    ['', 1],
    ['soon', 1],
    ['Thu, 01 Jan 2026 00:00:04 GMT', 4]
  ])('Retry-After %s is %d s', (h, want) => {
    expect(retryAfterSeconds(h, Date.parse('2026-01-01T00:00:00Z'))).toBe(want);
  });
});

// An event-stream answer whose body is `chunks`, then the end of the body.
function events(...chunks: string[]) {
  const enc = new TextEncoder();
  return new Response(
    new ReadableStream({
      start(c) {
        for (const ch of chunks) c.enqueue(enc.encode(ch));
        c.close();
      }
    }),
    { status: 200, headers: { 'Content-Type': 'text/event-stream' } }
  );
}

const refusedStream = (after: string) =>
  new Response('{"error":"too many requests"}', { status: 429, headers: { 'Retry-After': after } });

// Follows a log stream until it ends or fails; `answers` are the server's answers in turn.
async function follow(answers: Response[], retry = false) {
  const calls: RequestInit[] = [];
  const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
    calls.push(init);
    const next = answers.shift();
    if (!next) throw new TypeError('no more answers');
    return next;
  });
  vi.stubGlobal('fetch', fetchMock);
  const seen: string[] = [];
  const started = Date.now();
  const outcome = await new Promise<string>((resolve) => {
    api.streamLogs(
      'j1',
      {
        onLine: (l) => seen.push(l),
        onEnd: () => resolve('end'),
        onError: () => resolve('error'),
        onRetry: () => seen.push('(retry)')
      },
      retry
    );
  });
  return { outcome, seen, calls, ms: Date.now() - started };
}

describe('streamLogs', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('waits out a 429 for its Retry-After, then reads the stored log to its end', async () => {
    const got = await follow([
      refusedStream('1'),
      events('data: cvn: build failed\n\n', ': keepalive\n\ndata: second\r', '\n\r\n', 'event: end\ndata: \n\n')
    ]);
    expect(got.outcome).toBe('end');
    expect(got.seen).toEqual(['(retry)', 'cvn: build failed', 'second']);
    expect(got.calls).toHaveLength(2);
    expect(got.ms).toBeGreaterThanOrEqual(1000);
  });

  it('opens a refused stream again after exactly its Retry-After, and tells the reader the wait', async () => {
    vi.useFakeTimers();
    try {
      const answers = [refusedStream('25'), events('data: done\n\nevent: end\ndata: \n\n')];
      const fetchMock = vi.fn(async () => answers.shift() as Response);
      vi.stubGlobal('fetch', fetchMock);
      const seen: string[] = [];
      const handlers = {
        onLine: (l: string) => seen.push(l),
        onEnd: () => seen.push('(end)'),
        onRetry: (wait?: number) => seen.push(`(retry ${wait})`),
        onOpen: () => seen.push('(open)')
      };
      api.streamLogs('j1', handlers);
      await vi.advanceTimersByTimeAsync(24_999);
      expect(fetchMock).toHaveBeenCalledTimes(1);
      expect(seen).toEqual(['(retry 25)']);
      await vi.advanceTimersByTimeAsync(1);
      await vi.waitFor(() => expect(seen).toEqual(['(retry 25)', '(open)', 'done', '(end)']));
      expect(fetchMock).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a sanitized stream that drops reconnects from the last event id', async () => {
    const got = await follow(
      [events('retry: 10\nid: 3\ndata: Attempt 1: Preparing\n\n'), events('data: Build failed.\n\nevent: end\ndata: \n\n')],
      true
    );
    expect(got.outcome).toBe('end');
    expect(got.seen).toEqual(['Attempt 1: Preparing', '(retry)', 'Build failed.']);
    expect(got.calls.map((c) => (c.headers as Record<string, string>)['Last-Event-ID'])).toEqual([undefined, '3']);
  });

  it.each([
    ['a drop without reconnection', [events('data: a\n\n')], ['a']],
    ['the unavailable event', [events('data: a\n\nevent: unavailable\ndata: Public logs temporarily unavailable.\n\n')], ['a']],
    ['a refusal other than 429', [new Response('{"error":"no such build"}', { status: 404 })], []]
  ])('%s is a lost connection', async (_name, answers, lines) => {
    const got = await follow(answers);
    expect(got.outcome).toBe('error');
    expect(got.seen).toEqual(lines);
    expect(got.calls).toHaveLength(1);
  });

  it('a stream closed while it waits out a 429 is not opened again', async () => {
    const fetchMock = vi.fn(async () => refusedStream('1'));
    vi.stubGlobal('fetch', fetchMock);
    const handlers = { onLine: vi.fn(), onEnd: vi.fn(), onError: vi.fn(), onRetry: vi.fn() };
    const stream = api.streamLogs('j1', handlers);
    await vi.waitFor(() => expect(handlers.onRetry).toHaveBeenCalledTimes(1));
    stream.close();
    await new Promise((r) => setTimeout(r, 1200));
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(handlers.onEnd).not.toHaveBeenCalled();
    expect(handlers.onError).not.toHaveBeenCalled();
  });
});
