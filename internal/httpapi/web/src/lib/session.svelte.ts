// Who is signed in, and in which kind of deployment: read once per page load, again when the
// window regains focus after a while, and after any 401; never on a navigation between pages.
// The root layout starts the reading and shows its pages once it is done; the header, the build
// form, the lists and the build page all read that one answer, `session.user`.
//
// In an anonymous deployment the user is the administrator the forward-authentication proxy
// names, asked on every load whatever the page, or nobody (a visitor).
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
        await this.#adminIdentity(window.location.pathname.startsWith('/admin'));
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

  // The forward-authenticated administrator, or nobody. A refused identity is a visitor (the
  // administration pages say why). So is any other failure outside the administration pages: a
  // proxy that guards only /admin and /api/v1/admin/ may answer a visitor there with its own
  // sign-in page or a redirect; under /admin such a failure is the page's load error.
  async #adminIdentity(adminPage: boolean) {
    try {
      const id = await api.adminIdentity();
      if (id && typeof id.name === 'string') this.user = { ...id, external: true };
    } catch (err) {
      const refused = err instanceof ApiError && (err.status === 401 || err.status === 403);
      if (adminPage && !refused) throw err;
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
