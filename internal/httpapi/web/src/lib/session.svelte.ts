// Who is signed in, and in which kind of deployment: read once per page load, again when the
// window regains focus after a while, and after any 401; never on a navigation between pages.
// The root layout starts the reading; every page reads `session.user`.
import { ApiError, api, setUnauthorizedHandler, type SessionUser } from './api';
import { loadHumanSession, startRotation } from './human.svelte';

// The deployment kind seen last in this tab, so that the next load of a token deployment asks
// the session route alone (it answers 410 in an anonymous deployment, which corrects the guess).
const KIND_KEY = 'cvn:deployment';
// Focus re-reads the session at most this often.
export const FOCUS_REREAD_MS = 60_000;

function rememberKind(kind: 'token' | 'anonymous') {
  try {
    sessionStorage.setItem(KIND_KEY, kind);
  } catch {
    // storage refused: the next load asks both routes
  }
}

function lastKind(): string {
  try {
    return sessionStorage.getItem(KIND_KEY) ?? '';
  } catch {
    return '';
  }
}

// The current user of a token deployment; null when not signed in; undefined when the session
// route is retired, which means the deployment is anonymous.
export async function tokenSession(): Promise<SessionUser | null | undefined> {
  try {
    return await api.session();
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) return null;
    if (err instanceof ApiError && err.status === 410) return undefined;
    throw err;
  }
}

export class Session {
  // Set once the deployment and the user are known.
  ready = $state(false);
  loadError = $state('');
  user: SessionUser | null = $state(null);
  anonymous = $state(false);
  // When the user was last read (ms since the epoch).
  #lastRead = 0;

  // Reads the session, follows focus and, in an anonymous deployment, renews the verification;
  // returns the function that stops it.
  start(): () => void {
    let stopRotation: (() => void) | null = null;
    let torn = false;
    setUnauthorizedHandler(() => {
      this.user = null;
    });
    void this.#load(() => {
      if (!torn) stopRotation = startRotation();
    });
    const onFocus = () => void this.reread();
    window.addEventListener('focus', onFocus);
    return () => {
      torn = true;
      stopRotation?.();
      window.removeEventListener('focus', onFocus);
    };
  }

  async #load(rotate: () => void) {
    try {
      let found: SessionUser | null | undefined = undefined;
      if (lastKind() === 'token') found = await tokenSession();
      if (found === undefined) {
        const human = await loadHumanSession();
        this.anonymous = human.enabled;
        rememberKind(this.anonymous ? 'anonymous' : 'token');
        if (!this.anonymous) found = await tokenSession();
      }
      if (this.anonymous) {
        rotate();
        if (window.location.pathname.startsWith('/admin')) await this.#adminIdentity();
      } else {
        this.user = found ?? null;
        this.#lastRead = Date.now();
      }
    } catch (err) {
      if (!(err instanceof ApiError && err.status === 401)) {
        this.loadError = err instanceof Error ? err.message : String(err);
      }
    }
    this.ready = true;
  }

  async #adminIdentity() {
    try {
      const id = await api.adminIdentity();
      this.user = { ...id, external: true };
    } catch (err) {
      // A refused identity is no error: the administration pages say why.
      if (!(err instanceof ApiError) || (err.status !== 401 && err.status !== 403)) throw err;
    }
  }

  // Back in the window after a while: a token revoked or signed out elsewhere shows now.
  async reread() {
    if (this.anonymous || !this.ready || !this.user || Date.now() - this.#lastRead < FOCUS_REREAD_MS) return;
    this.#lastRead = Date.now();
    try {
      this.user = await api.session();
    } catch {
      // a 401 has forgotten the user already; other failures leave things as they are
    }
  }

  signedIn(who: SessionUser) {
    this.user = who;
    this.#lastRead = Date.now();
  }

  async signOut() {
    try {
      await api.signOut();
    } catch {
      // forgotten either way
    }
    this.user = null;
  }
}

export const session = new Session();

// Whether the viewer of an anonymous deployment is a forward-authenticated administrator. The
// server answers such a viewer as an administrator on every route, not only under /admin (its
// "Your builds" holds every visitor's builds), while the root layout asks who it is only there.
export async function anonymousAdministrator(): Promise<boolean> {
  if (session.user?.is_admin) return true;
  try {
    return !!(await api.adminIdentity()).is_admin;
  } catch {
    return false;
  }
}
