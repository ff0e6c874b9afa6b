// The current user, shared by the root layout with every page under the context key
// "cvn:session" as a function that returns it (or null).
import { getContext, setContext } from 'svelte';
import type { SessionUser } from './api';

export const SESSION_KEY = 'cvn:session';
export type SessionAccessor = () => SessionUser | null;

export function provideSession(fn: SessionAccessor): void {
  setContext(SESSION_KEY, fn);
}

// The accessor of the enclosing layout, or one that returns null.
export function useSession(): SessionAccessor {
  return getContext<SessionAccessor | undefined>(SESSION_KEY) ?? (() => null);
}
