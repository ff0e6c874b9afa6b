// The one client every page talks to the server through. Paths are under /api/v1 (except the
// health probe); bodies are JSON; the browser's cookies for the site authenticate the requests.
//
// The server limits how fast one address may call it and answers 429 with Retry-After past
// that. A read that gets such an answer waits as long as asked (at most MAX_RETRY_WAIT_S, shown
// to the user through `slowDown`) and is sent again, twice at most; when it is still refused, its
// error says the server asked for a slower pace. A write is never repeated by itself: a 429 there
// is a refusal (an outstanding build, a spent allowance, a token's quota, or the pace), and its
// error is the server's reason with the wait, which may be hours; a refusal for an outstanding
// build lasts until that build ends, so it comes without a wait.
import { secondsText } from './format';
import { slowDown } from './slowdown.svelte';

export const NETWORK_MESSAGE = 'Could not reach the server. It may be down, or still starting.';
const BASE = '/api/v1';

// The one error of the front end's calls and actions: `status` is the HTTP status of the answer,
// 0 when no answer arrived (the server could not be reached, or the action ended in the browser);
// `message` is the text to show; `body` is the refusal's JSON object when it had one (some
// refusals carry members beside "error").
export class ApiError extends Error {
  readonly status: number;
  readonly body: Record<string, unknown>;
  constructor(status: number, message: string, body: Record<string, unknown> = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

export const MAX_RETRY_WAIT_S = 10;
const READ_RETRIES = 2;

export { slowDown };

// The seconds of a Retry-After header (a number of seconds or an HTTP date), at least 1.
export function retryAfterSeconds(header: string | null, now: number = Date.now()): number {
  const v = (header ?? '').trim();
  let s = Number.NaN;
  if (/^\d+$/.test(v)) s = Number(v);
  else if (v) s = Math.ceil((Date.parse(v) - now) / 1000);
  return Number.isFinite(s) && s >= 1 ? s : 1;
}

// "3 s", "1 min 5 s", "23 h 58 min": a wait as people write it. From an hour on the wait is
// rounded up to whole minutes, so that it never ends before the server's.
export function waitText(seconds: number): string {
  return secondsText(seconds >= 3600 ? Math.ceil(seconds / 60) * 60 : seconds);
}

function pause(seconds: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    slowDown.begin(seconds);
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', aborted);
      slowDown.end();
    };
    const aborted = () => {
      done();
      reject(new DOMException('The request was aborted.', 'AbortError'));
    };
    const timer = setTimeout(() => {
      done();
      resolve();
    }, seconds * 1000);
    signal?.addEventListener('abort', aborted, { once: true });
  });
}

let onUnauthorized: () => void = () => {};

// Replaces the function called when a request outside the session routes answers 401.
export function setUnauthorizedHandler(fn: () => void): void {
  onUnauthorized = fn;
}

export interface Target {
  platform?: string;
  arch?: string;
  runtime?: string;
}

export interface BuildFilter {
  status?: string[];
  module?: string[];
  platform?: string;
  arch?: string;
  target?: string;
  runtime?: string;
  precision?: string;
  godot_ref?: string;
  godot_version_id?: string;
  cache_key?: string;
  scope?: string;
  limit?: number;
  before?: string;
}

export interface AuditFilter {
  token_id?: string | number;
  action?: string;
  since?: string;
  limit?: number;
  before?: string | number;
}

export interface SessionUser {
  name: string;
  is_admin: boolean;
  external?: boolean;
}

export interface Artifact {
  job_id: string;
  name: string;
  size: number;
  sha256?: string;
  created_at?: string;
}

export interface ResolvedModule {
  name: string;
  version?: string;
  ref?: string;
  commit?: string;
  dest_path?: string;
  [key: string]: unknown;
}

export interface BuildSpec {
  godot_ref?: string;
  godot_version_id?: number;
  catalog_revision?: string;
  options?: Record<string, unknown> | null;
  platform?: string;
  arch?: string;
  runtime?: string;
  target?: string;
  precision?: string;
  modules?: { name: string; version?: string }[] | null;
  disable_default_modules?: boolean;
  extra_scons?: string[];
  [key: string]: unknown;
}

export interface Build {
  id: string;
  status: string;
  cache_key?: string;
  spec: BuildSpec;
  artifacts?: Artifact[] | null;
  resolved_modules?: ResolvedModule[] | null;
  error?: string;
  created_at?: string;
  started_at?: string | null;
  finished_at?: string | null;
  expires_at?: string | null;
  can_cancel?: boolean;
  logs_available?: boolean;
  logs_sanitized?: boolean;
  // The engine version the build was built from, with its name while that version exists; null
  // when not known (builds accepted before the server recorded it).
  godot_version?: { id: number; name?: string } | null;
}

export interface GodotVersion {
  id?: number;
  name: string;
  ref: string;
  [key: string]: unknown;
}

// What a log stream tells its reader. onRetry comes before the stream is opened again, with the
// wait in seconds when the server refused it (429) and asked for that long; onOpen each time the
// server accepts the stream.
export interface LogHandlers {
  onLine: (line: string) => void;
  onEnd?: () => void;
  onError?: () => void;
  onRetry?: (waitSeconds?: number) => void;
  onOpen?: () => void;
}

type Query = [string, string][];

function encodeQuery(pairs: Query): string {
  if (pairs.length === 0) return '';
  return '?' + new URLSearchParams(pairs).toString();
}

// platform, arch and runtime, each only when set; nothing without a target.
export function targetQuery(target?: Target | null): string {
  const q: Query = [];
  if (target) {
    for (const k of ['platform', 'arch', 'runtime'] as const) {
      if (target[k]) q.push([k, target[k] as string]);
    }
  }
  return encodeQuery(q);
}

// The single-valued members of a build filter that name what a build is: its target and the
// engine it was built from, in the order they go into a query.
export const BUILD_FACETS = [
  'platform',
  'arch',
  'target',
  'runtime',
  'precision',
  'godot_ref',
  'godot_version_id'
] as const;

// One status and one module parameter per value, then the single-valued members that are set;
// scope only when it is not "all".
export function buildFilterQuery(f?: BuildFilter | null): string {
  const q: Query = [];
  if (f) {
    for (const s of f.status ?? []) q.push(['status', s]);
    for (const m of f.module ?? []) q.push(['module', m]);
    for (const k of [...BUILD_FACETS, 'cache_key'] as const) {
      if (f[k]) q.push([k, f[k] as string]);
    }
    if (f.scope && f.scope !== 'all') q.push(['scope', f.scope]);
    if (f.limit !== undefined && f.limit !== null) q.push(['limit', String(f.limit)]);
    if (f.before) q.push(['before', f.before]);
  }
  return encodeQuery(q);
}

export function auditQuery(f?: AuditFilter | null): string {
  const q: Query = [];
  if (f) {
    for (const k of ['token_id', 'action', 'since', 'limit', 'before'] as const) {
      const v = f[k];
      if (v !== undefined && v !== null && v !== '') q.push([k, String(v)]);
    }
  }
  return encodeQuery(q);
}

const seg = encodeURIComponent;

interface RequestOptions {
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  // Changes nothing on the server, so a 429 may be waited out and the request sent again (every
  // GET is such a read).
  read?: boolean;
  // The answer must come from the server, never from the browser's cache.
  noStore?: boolean;
  // A 401 from this route is about the session it reads or changes, not a lost sign-in: the
  // unauthorized handler is not called (the default for the /api/v1/session routes).
  sessionRoute?: boolean;
  // Looks at a refused answer before its body is read and returns the caller's own error for
  // it, or null for the usual one (the verification routes read a header of the edge in front of
  // the server).
  refusal?: (res: Response) => ApiError | null;
}

// One API call. `path` is the full path ("/api/v1/..." or "/healthz").
export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const read = opts.read ?? method === 'GET';
  let res: Response;
  for (let attempt = 0; ; attempt++) {
    try {
      res = await fetch(path, {
        method,
        headers: { 'Content-Type': 'application/json', ...opts.headers },
        body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
        credentials: 'same-origin',
        ...(opts.noStore ? { cache: 'no-store' as const } : {}),
        signal: opts.signal
      });
    } catch (err) {
      // A request the caller cancelled is not a failure of the server.
      if (err instanceof DOMException && err.name === 'AbortError') throw err;
      throw new ApiError(0, NETWORK_MESSAGE);
    }
    if (res.status !== 429 || !read || attempt >= READ_RETRIES) break;
    await pause(Math.min(retryAfterSeconds(res.headers.get('Retry-After')), MAX_RETRY_WAIT_S), opts.signal);
  }
  if (!res.ok) {
    const own = opts.refusal?.(res);
    if (own) throw own;
    const sessionRoute = opts.sessionRoute ?? path.startsWith(BASE + '/session');
    if (res.status === 401 && !sessionRoute) onUnauthorized();
    let message = '';
    let body: Record<string, unknown> = {};
    try {
      const parsed = await res.json();
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) body = parsed;
      if (typeof body.error === 'string') message = body.error;
    } catch {
      // not JSON: the status text below
    }
    // HTTP/2 carries no status text: the number stands in for it.
    if (!message) message = res.statusText || String(res.status);
    // A refusal for a build that has not finished ends with that build, not after Retry-After:
    // its wait is not offered.
    if (
      res.status === 429 &&
      res.headers.has('Retry-After') &&
      body.outstanding !== true &&
      !/try again/i.test(message)
    ) {
      const wait = waitText(retryAfterSeconds(res.headers.get('Retry-After')));
      message = read
        ? `${message}: the server asked us to slow down. Try again in ${wait}.`
        : `${message}. Try again in ${wait}.`;
    }
    throw new ApiError(res.status, message, body);
  }
  if (res.status === 204) return undefined as T;
  try {
    return (await res.json()) as T;
  } catch {
    throw new ApiError(res.status, 'The server sent an answer that could not be read.');
  }
}

const get = <T>(path: string, signal?: AbortSignal) => request<T>('GET', BASE + path, { signal });
const post = <T>(path: string, body?: unknown, headers?: Record<string, string>) =>
  request<T>('POST', BASE + path, { body, headers });

export function artifactURL(a: { job_id: string; name: string }): string {
  return `${BASE}/builds/${seg(a.job_id)}/artifacts/${seg(a.name)}`;
}

// A log stream being read; close() stops it, and no handler runs after that.
export interface LogStream {
  close(): void;
}

// The wait before a dropped stream that may reconnect is opened again, unless the server named
// its own ("retry:").
const RECONNECT_MS = 3000;

type StreamOutcome = 'end' | 'unavailable' | 'dropped';

// Reads server-sent events from `body` until the stream ends: "end" and "unavailable" are the
// server's closing events, "dropped" a stream that stopped without one. Each message goes to
// `onLine`; `cursor` follows the events' ids and the server's reconnection time.
async function readEvents(
  body: ReadableStream<Uint8Array>,
  onLine: (line: string) => void,
  cursor: { id: string; retryMs: number }
): Promise<StreamOutcome> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffered = '';
  let event = '';
  let data: string[] = [];
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return 'dropped';
      buffered += decoder.decode(value, { stream: true });
      // A carriage return at the end may be the first half of a CR LF pair: it waits for more.
      const held = buffered.endsWith('\r') ? 1 : 0;
      const lines = buffered.slice(0, buffered.length - held).split(/\r\n|\r|\n/);
      buffered = (lines.pop() ?? '') + buffered.slice(buffered.length - held);
      for (const line of lines) {
        if (line === '') {
          // The end of one event.
          if (event === 'end') return 'end';
          if (event === 'unavailable') return 'unavailable';
          if (data.length > 0 && (event === '' || event === 'message')) onLine(data.join('\n'));
          event = '';
          data = [];
          continue;
        }
        if (line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? '' : line.slice(colon + 1);
        if (value.startsWith(' ')) value = value.slice(1);
        if (field === 'data') data.push(value);
        else if (field === 'event') event = value;
        else if (field === 'id' && !value.includes('\0')) cursor.id = value;
        else if (field === 'retry' && /^\d+$/.test(value)) cursor.retryMs = Number(value);
      }
    }
  } catch {
    return 'dropped';
  } finally {
    reader.cancel().catch(() => {});
  }
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done, { once: true });
    function done() {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    }
  });
}

// Opens the server-sent event stream of a build's log and returns it so the caller can close it.
// The stream is read through fetch, so that its answer's status is known: a 429 (the server's
// cap on concurrent streams or its request pace) is waited out for as long as its Retry-After
// says, with onRetry, and the stream is opened again; a stream that opens again after a build
// has ended replays that build's stored log. With `retryOnReconnect` a stream that drops without
// its end event is opened again too, from the last event id it received; otherwise a drop, and
// any other refusal, is onError.
export function streamLogs(
  id: string,
  handlers: LogHandlers,
  retryOnReconnect = false,
  admin = false
): LogStream {
  const url = admin ? `${BASE}/admin/builds/${seg(id)}/logs` : `${BASE}/builds/${seg(id)}/logs`;
  const abort = new AbortController();
  const signal = abort.signal;
  const cursor = { id: '', retryMs: RECONNECT_MS };
  const open = () => {
    const headers: Record<string, string> = { Accept: 'text/event-stream' };
    if (cursor.id) headers['Last-Event-ID'] = cursor.id;
    return fetch(url, { headers, cache: 'no-store', credentials: 'same-origin', signal });
  };
  const run = async () => {
    for (;;) {
      let outcome: StreamOutcome | 'refused' = 'dropped';
      let refusedFor = 0;
      try {
        const res = await open();
        if (res.status === 429) {
          outcome = 'refused';
          refusedFor = retryAfterSeconds(res.headers.get('Retry-After'));
          res.body?.cancel().catch(() => {});
        } else if (!res.ok || !res.body) {
          res.body?.cancel().catch(() => {});
          outcome = 'unavailable';
        } else {
          if (!signal.aborted) handlers.onOpen?.();
          outcome = await readEvents(res.body, (line) => !signal.aborted && handlers.onLine(line), cursor);
        }
      } catch {
        outcome = 'dropped';
      }
      if (signal.aborted) return;
      if (outcome === 'end') return handlers.onEnd?.();
      if (outcome === 'unavailable' || (outcome === 'dropped' && !retryOnReconnect)) {
        return handlers.onError?.();
      }
      if (outcome === 'refused') {
        handlers.onRetry?.(refusedFor);
        await sleep(refusedFor * 1000, signal);
      } else {
        handlers.onRetry?.();
        await sleep(cursor.retryMs, signal);
      }
      if (signal.aborted) return;
    }
  };
  void run();
  return { close: () => abort.abort() };
}

// The engine versions change only through the administration pages: pages read them once and
// share the answer for a minute; an administrator's change of them forgets it at once.
const VERSIONS_FRESH_MS = 60_000;
let versionsCache: { at: number; answer: Promise<{ versions: GodotVersion[] }> } | null = null;

export function cachedVersions(): Promise<{ versions: GodotVersion[] }> {
  if (!versionsCache || Date.now() - versionsCache.at > VERSIONS_FRESH_MS) {
    const answer = get<{ versions: GodotVersion[] }>('/godot-versions');
    const entry = { at: Date.now(), answer };
    versionsCache = entry;
    answer.catch(() => {
      if (versionsCache === entry) versionsCache = null;
    });
  }
  return versionsCache.answer;
}

// Runs a change of the engine versions and forgets the shared answer.
function changingVersions<T>(p: Promise<T>): Promise<T> {
  versionsCache = null;
  return p.finally(() => (versionsCache = null));
}

export const api = {
  health: () => request<unknown>('GET', '/healthz'),
  session: () => get<SessionUser>('/session'),
  signIn: (token: string) => post<SessionUser>('/session', { token }),
  signOut: () => request<void>('DELETE', BASE + '/session'),
  adminIdentity: () => get<SessionUser>('/admin/identity'),
  catalog: (id: number | string, target?: Target, signal?: AbortSignal) =>
    get<unknown>(`/catalog/${seg(String(id))}${targetQuery(target)}`, signal),
  listModules: (ref: string, target?: Target, signal?: AbortSignal) => {
    const q = targetQuery(target);
    return get<unknown>(
      `/modules?godot_ref=${seg(ref)}${q ? '&' + q.slice(1) : ''}`,
      signal
    );
  },
  listVersions: () => get<{ versions: GodotVersion[] }>('/godot-versions'),
  admissionStatus: () => get<unknown>('/admission-status'),
  createBuild: (spec: unknown, key?: string, admin = false) =>
    post<Build>(admin ? '/admin/builds' : '/builds', spec, key ? { 'Idempotency-Key': key } : {}),
  listBuilds: (filter?: BuildFilter) => get<{ builds: Build[] }>(`/builds${buildFilterQuery(filter)}`),
  lookupBuilds: (spec: unknown, signal?: AbortSignal) =>
    request<{ builds: Build[] }>('POST', BASE + '/builds/lookup', { body: spec, signal, read: true }),
  getBuild: (id: string) => get<Build>(`/builds/${seg(id)}`),
  cancelBuild: (id: string) => post<unknown>(`/builds/${seg(id)}/cancel`),
  artifactURL,
  streamLogs,
  adminListBuilds: (filter?: BuildFilter) =>
    get<{ builds: Build[] }>(`/admin/builds${buildFilterQuery(filter)}`),
  adminCancelBuild: (id: string) => post<unknown>(`/admin/builds/${seg(id)}/cancel`),
  resetBuildUsage: (id: string) => post<unknown>(`/admin/builds/${seg(id)}/reset-usage`),
  listBans: () => get<unknown>('/admin/bans'),
  unblockBan: (ip: string) => post<unknown>('/admin/bans/unblock', { ip }),
  admin: {
    modules: () => get<unknown>('/admin/modules'),
    createModule: (body: unknown) => post<unknown>('/admin/modules', body),
    updateModule: (name: string, body: unknown) =>
      request<unknown>('PATCH', `${BASE}/admin/modules/${seg(name)}`, { body }),
    deleteModule: (name: string) => request<void>('DELETE', `${BASE}/admin/modules/${seg(name)}`),
    moduleVersions: (name: string) => get<unknown>(`/admin/modules/${seg(name)}/versions`),
    addModuleVersion: (name: string, body: unknown) =>
      post<unknown>(`/admin/modules/${seg(name)}/versions`, body),
    deleteModuleVersion: (name: string, version: string) =>
      request<void>('DELETE', `${BASE}/admin/modules/${seg(name)}/versions/${seg(version)}`),
    godotVersions: () => get<unknown>('/admin/godot-versions'),
    createGodotVersion: (body: unknown) =>
      changingVersions(post<unknown>('/admin/godot-versions', body)),
    updateGodotVersion: (id: number | string, body: unknown) =>
      changingVersions(
        request<unknown>('PATCH', `${BASE}/admin/godot-versions/${seg(String(id))}`, { body })
      ),
    deleteGodotVersion: (id: number | string) =>
      changingVersions(request<void>('DELETE', `${BASE}/admin/godot-versions/${seg(String(id))}`)),
    autopopulateGodotVersions: (major: number, options: { repo?: string; dry_run?: boolean } = {}) =>
      changingVersions(
        post<unknown>('/admin/godot-versions/autopopulate', {
          major,
          ...(options.repo ? { repo: options.repo } : {}),
          dry_run: !!options.dry_run
        })
      ),
    autopopulateModuleVersions: (name: string, options: { dry_run?: boolean } = {}) =>
      post<unknown>(`/admin/modules/${seg(name)}/versions/autopopulate`, {
        dry_run: !!options.dry_run
      }),
    moduleSuggestions: (name: string) => get<unknown>(`/admin/modules/${seg(name)}/suggestions`),
    acceptSuggestion: (name: string, id: number | string) =>
      post<unknown>(`/admin/modules/${seg(name)}/suggestions/${seg(String(id))}/accept`),
    dismissSuggestion: (name: string, id: number | string) =>
      request<void>('DELETE', `${BASE}/admin/modules/${seg(name)}/suggestions/${seg(String(id))}`),
    compat: (major: number, minor: number, target?: Target) =>
      get<unknown>(`/admin/compat/${major}.${minor}${targetQuery(target)}`),
    pinCompat: (major: number, minor: number, module: string, version: string) =>
      request<unknown>('PUT', `${BASE}/admin/compat/${major}.${minor}/modules/${seg(module)}`, {
        body: { version }
      }),
    unpinCompat: (major: number, minor: number, module: string) =>
      request<void>('DELETE', `${BASE}/admin/compat/${major}.${minor}/modules/${seg(module)}`),
    regenerateCompat: (major: number, minor: number) =>
      post<unknown>(`/admin/compat/${major}.${minor}/regenerate`),
    tokens: () => get<unknown>('/admin/tokens'),
    createToken: (body: unknown) => post<unknown>('/admin/tokens', body),
    revokeToken: (id: number | string) =>
      request<void>('DELETE', `${BASE}/admin/tokens/${seg(String(id))}`),
    audit: (filter?: AuditFilter) => get<unknown>(`/admin/audit${auditQuery(filter)}`)
  }
};
