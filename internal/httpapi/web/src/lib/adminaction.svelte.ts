// The actions of an administration page: one runs at a time, and its failure is kept for the
// page's banners. Unless `conflicts` is off, a 409 answer (something, such as a compatibility
// pin, still depends on the object) goes to its own banner; every other failure to the error
// banner.
import { ApiError } from '$lib/api';
import { errorText } from '$lib/download';

export class AdminAction {
  busy = $state(false);
  error = $state('');
  depError = $state('');
  readonly #conflicts: boolean;

  constructor({ conflicts = true }: { conflicts?: boolean } = {}) {
    this.#conflicts = conflicts;
  }

  // Runs `fn` unless an action is already running; false when it did not run or failed.
  async run(fn: () => Promise<unknown>): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.error = '';
    this.depError = '';
    try {
      await fn();
      return true;
    } catch (err) {
      if (this.#conflicts && err instanceof ApiError && err.status === 409) this.depError = err.message;
      else this.error = errorText(err);
      return false;
    } finally {
      this.busy = false;
    }
  }
}
