// Human verification in an anonymous deployment: the session state the server reports, the
// verification that actions wait for, and the background renewal of the session while the visitor
// is active, coordinated across the site's tabs. The session itself lives in cookies the server
// sets; nothing here reads or stores them. In a token deployment the state stays disabled and
// everything here is idle.
import { ApiError, request } from './api';

export interface Challenge {
  provider: string;
  sdk_url: string;
  api_key: string;
}

export interface HumanState {
  enabled: boolean;
  verified: boolean;
  // Seconds the session had left when the value was set (see storedAt).
  expires_in: number;
  challenge?: Challenge;
}

export const MSG_UNAVAILABLE = 'Verification is temporarily unavailable. Please retry.';
export const MSG_TOO_MANY = 'Too many attempts. Please wait a minute and try again.';
export const MSG_TICKET = 'Could not start verification. Please retry.';
export const MSG_MINT = 'Verification failed. Please try again.';
export const MSG_SCRIPT_LOAD = 'Could not load the verification challenge.';
export const MSG_NO_GLOBAL = 'The verification challenge did not load.';
export const MSG_CAPTCHA_FAILED = 'That did not work. Please try again.';
export const MSG_CANCELED = 'Verification canceled. Your form is unchanged.';
export const MSG_DOWNLOAD_CANCELED = 'Verification canceled. The download did not start.';

export const LOCK_KEY = 'cvn:rotate';
export const LOCK_TTL_MS = 10_000;
export const CHECK_EVERY_MS = 30_000;
export const RENEW_FRACTION = 0.6;
export const INITIAL_ESTIMATE_S = 300;
export const MIN_ATTEMPT_GAP_MS = 10_000;

// The message of the error a mint ends with when the edge in front of the server demands its
// CAPTCHA first (it answers 405 with x-amzn-waf-action: captcha).
export const MSG_VERIFICATION_REQUIRED = 'Verification required.';

// Whether `err` is the edge's demand for its CAPTCHA.
export function needsCaptcha(err: unknown): boolean {
  return err instanceof ApiError && err.status === 405 && err.message === MSG_VERIFICATION_REQUIRED;
}

// The session state the server reported last, and when it was stored: its expires_in counts
// down from there.
export class HumanSession {
  current: HumanState = $state.raw({ enabled: false, verified: false, expires_in: 0 });
  // ms since the epoch
  storedAt = Date.now();

  set(s: HumanState): void {
    this.storedAt = Date.now();
    this.current = s;
  }
}

export const humanSession = new HumanSession();

// Seconds the stored session has left now.
export function remainingSeconds(now: number = Date.now()): number {
  return humanSession.current.expires_in - (now - humanSession.storedAt) / 1000;
}

// One call of the verification routes: never answered from the browser's cache, a 429 not
// waited out, a 401 kept from the pages' sign-in. Any refusal becomes `message` with the
// answer's status, except that a 429 becomes `tooMany` when that is set.
async function verificationCall<T>(
  method: string,
  path: string,
  message: string,
  extra: { body?: unknown; tooMany?: string; refusal?: (res: Response) => ApiError | null } = {}
): Promise<T> {
  try {
    return await request<T>(method, path, {
      body: extra.body,
      refusal: extra.refusal,
      read: false,
      noStore: true,
      sessionRoute: true
    });
  } catch (err) {
    if (needsCaptcha(err)) throw err;
    const status = err instanceof ApiError ? err.status : 0;
    if (status === 429 && extra.tooMany) throw new ApiError(status, extra.tooMany);
    throw new ApiError(status, message);
  }
}

export async function loadHumanSession(): Promise<HumanState> {
  const body = await verificationCall<HumanState | undefined>(
    'GET',
    '/api/v1/human-session',
    MSG_UNAVAILABLE
  );
  if (!body || typeof body !== 'object') throw new ApiError(204, MSG_UNAVAILABLE);
  const state: HumanState = {
    enabled: !!body.enabled,
    verified: !!body.verified,
    expires_in: Number(body.expires_in) || 0
  };
  if (body.challenge) state.challenge = body.challenge;
  humanSession.set(state);
  return state;
}

export async function issueTicket(): Promise<{ ticket: string; expires_in: number }> {
  const answer = await verificationCall<{ ticket: string; expires_in: number } | undefined>(
    'GET',
    '/api/v1/verify/ticket',
    MSG_TICKET,
    { tooMany: MSG_TOO_MANY }
  );
  if (!answer) throw new ApiError(204, MSG_TICKET);
  return answer;
}

function verifiedState(expires: unknown): HumanState {
  const prev = humanSession.current;
  const s: HumanState = { enabled: true, verified: true, expires_in: Number(expires) || 0 };
  if (prev.challenge) s.challenge = prev.challenge;
  return s;
}

// The expires_in of a success's body; undefined when the body was empty or could not be read,
// which still counts as a success.
async function expiresOf(call: Promise<{ expires_in?: unknown } | undefined>): Promise<unknown> {
  try {
    return (await call)?.expires_in;
  } catch (err) {
    if (err instanceof ApiError && err.status >= 200 && err.status < 300) return undefined;
    throw err;
  }
}

export async function mintSession(ticket: string): Promise<void> {
  const expires = await expiresOf(
    verificationCall('POST', '/api/v1/verify/mint', MSG_MINT, {
      body: { ticket },
      refusal: (res) =>
        res.status === 405 && res.headers.get('x-amzn-waf-action') === 'captcha'
          ? new ApiError(405, MSG_VERIFICATION_REQUIRED)
          : null
    })
  );
  humanSession.set(verifiedState(expires));
}

// Renews the session's tokens; false when the server refused (409: another tab or request is
// rotating) or could not be reached. A refusal leaves the state as it was.
export async function refreshSession(): Promise<boolean> {
  let expires: unknown;
  try {
    expires = await expiresOf(verificationCall('POST', '/api/v1/token/refresh', ''));
  } catch {
    return false;
  }
  humanSession.set(verifiedState(expires));
  return true;
}

// The continuations of the action waiting for verification; the dialog is open while set.
export interface Prompt {
  resolve: () => void;
  reject: (err: Error) => void;
}

// The visitor closed the verification unfinished. Its message is worded for the build form,
// where most verifications start; an action elsewhere says what it left undone instead.
export class VerificationCanceled extends ApiError {
  constructor(message: string = MSG_CANCELED) {
    super(0, message);
  }
}

export class VerificationPrompt {
  current: Prompt | null = $state.raw(null);

  open(p: Prompt): void {
    this.current = p;
  }

  // The visitor closed the dialog: the waiting action fails with VerificationCanceled.
  cancel(): void {
    this.current?.reject(new VerificationCanceled());
  }

  close(): void {
    this.current = null;
  }
}

export const verificationPrompt = new VerificationPrompt();

let inProgress: Promise<void> | null = null;

// Resolves once the browser holds a verified session, or at once when verification is off.
// Concurrent callers share one verification and one dialog.
export function ensureVerified(): Promise<void> {
  if (inProgress) return inProgress;
  const run = (async () => {
    try {
      const s = await loadHumanSession();
      if (!s.enabled || s.verified) return;
      await new Promise<void>((resolve, reject) => verificationPrompt.open({ resolve, reject }));
    } finally {
      inProgress = null;
      verificationPrompt.close();
    }
  })();
  inProgress = run;
  return run;
}

// The CAPTCHA script, loaded once per address and shared by all callers.
const scriptLoads = new Map<string, Promise<void>>();

interface CaptchaAPI {
  renderCaptcha: (
    el: HTMLElement,
    opts: {
      apiKey: string;
      onSuccess: (token: string) => void;
      onError: (err: unknown) => void;
      dynamicWidth: boolean;
    }
  ) => void;
}

function captchaGlobal(): CaptchaAPI | undefined {
  return (window as unknown as { AwsWafCaptcha?: CaptchaAPI }).AwsWafCaptcha;
}

export function loadCaptchaScript(url: string): Promise<void> {
  if (captchaGlobal()) return Promise.resolve();
  const known = scriptLoads.get(url);
  if (known) return known;
  const p = new Promise<void>((resolve, reject) => {
    const el = document.createElement('script');
    el.src = url;
    el.defer = true;
    el.onload = () => resolve();
    el.onerror = () => {
      scriptLoads.delete(url);
      el.remove();
      reject(new ApiError(0, MSG_SCRIPT_LOAD));
    };
    document.head.appendChild(el);
  });
  scriptLoads.set(url, p);
  return p;
}

export function renderCaptcha(
  el: HTMLElement,
  apiKey: string,
  onSuccess: () => void,
  onError: (err: unknown) => void
): void {
  const g = captchaGlobal();
  if (!g) throw new ApiError(0, MSG_NO_GLOBAL);
  g.renderCaptcha(el, { apiKey, onSuccess: () => onSuccess(), onError, dynamicWidth: true });
}

// This tab's id for the rotation lock: a random number in base 36 without its leading "0.".
export const tabId = Math.random().toString(36).slice(2);

// Takes the cross-tab rotation lock; true when this tab holds it. A lock younger than 10 s
// belongs to whoever wrote it; an older or missing one is taken over by writing and reading back
// (of two tabs writing at once, the last write wins). Unusable storage counts as ours.
export function takeRotationLock(
  storage: Storage | null = safeLocalStorage(),
  id: string = tabId,
  now: number = Date.now()
): boolean {
  if (!storage) return true;
  try {
    let lock: { id?: unknown; at?: unknown } | null = null;
    try {
      lock = JSON.parse(storage.getItem(LOCK_KEY) ?? 'null');
    } catch {
      lock = null;
    }
    if (lock && typeof lock === 'object' && typeof lock.at === 'number' && now - lock.at < LOCK_TTL_MS) {
      return lock.id === id;
    }
    storage.setItem(LOCK_KEY, JSON.stringify({ id, at: now }));
    const back = JSON.parse(storage.getItem(LOCK_KEY) ?? 'null');
    return !!back && back.id === id;
  } catch {
    return true;
  }
}

// Runs `renew` when this tab takes the rotation lock. Two tabs whose checks fire together could
// both read "no lock" from storage, each before the other's write reaches it, and both renew; so
// where the browser has cross-tab locks, the renewal also holds an exclusive one, and a tab that
// finds it held leaves the renewal to its holder. A tab that comes later finds the stored lock.
async function whileRotationLocked(renew: () => Promise<void>): Promise<void> {
  const locks = typeof navigator !== 'undefined' ? navigator.locks : undefined;
  if (!locks) {
    if (takeRotationLock()) await renew();
    return;
  }
  await locks.request(LOCK_KEY, { ifAvailable: true }, async (lock) => {
    if (lock && takeRotationLock()) await renew();
  });
}

function safeLocalStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Starts the activity tracking and the periodic renewal; returns the function that stops both.
//
// The stored expires_in is counted down from the moment it was stored, so that an active
// visitor's session is renewed before it lapses even when nothing reloads the state.
export function startRotation(): () => void {
  let estimate = INITIAL_ESTIMATE_S;
  let lastActivity = Date.now();
  let lastAttempt = -Infinity;

  const onActivity = () => {
    lastActivity = Date.now();
  };
  const onVisibility = () => {
    if (document.visibilityState !== 'visible') return;
    lastActivity = Date.now();
    loadHumanSession().catch(() => {});
  };

  const check = async () => {
    const s = humanSession.current;
    if (s.expires_in > 0 && s.verified) estimate = Math.max(estimate, s.expires_in);
    const now = Date.now();
    if (!s.enabled || !s.verified) return;
    if (now - lastActivity > estimate * 1000) return;
    if (remainingSeconds(now) > RENEW_FRACTION * estimate) return;
    if (now - lastAttempt < MIN_ATTEMPT_GAP_MS) return;
    await whileRotationLocked(async () => {
      lastAttempt = now;
      if (!(await refreshSession())) await loadHumanSession().catch(() => {});
    });
  };

  const opts: AddEventListenerOptions = { passive: true };
  document.addEventListener('pointerdown', onActivity, opts);
  document.addEventListener('keydown', onActivity, opts);
  document.addEventListener('visibilitychange', onVisibility);
  const timer = setInterval(() => void check(), CHECK_EVERY_MS);
  return () => {
    clearInterval(timer);
    document.removeEventListener('pointerdown', onActivity);
    document.removeEventListener('keydown', onActivity);
    document.removeEventListener('visibilitychange', onVisibility);
  };
}
