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

// A list an administration page shows and changes, read from the field `field` of what `fetch`
// answers. Each read starts with a clear error banner and puts its own failure there; `loaded`
// turns true once the first read is over, failed or not.
export class AdminList<T> {
  items: T[] = $state([]);
  loaded = $state(false);
  readonly #action: AdminAction;
  readonly #fetch: () => Promise<unknown>;
  readonly #field: string;

  constructor(action: AdminAction, fetch: () => Promise<unknown>, field: string) {
    this.#action = action;
    this.#fetch = fetch;
    this.#field = field;
  }

  // Read, and no failure explains an empty list: an empty list is really empty.
  get known(): boolean {
    return this.loaded && !this.#action.error;
  }

  // Reads the list again; bound to the list, so a page can hand it to onMount or a button.
  load = async (): Promise<void> => {
    this.#action.error = '';
    try {
      const res = (await this.#fetch()) as Record<string, T[] | undefined>;
      this.items = res[this.#field] ?? [];
    } catch (err) {
      this.#action.error = errorText(err);
    } finally {
      this.loaded = true;
    }
  };

  // Runs `fn` as the page's action and, once it succeeded, reads the list again; false when the
  // action did not run or failed.
  change(fn: () => Promise<unknown>): Promise<boolean> {
    return this.#action.run(async () => {
      await fn();
      await this.load();
    });
  }
}

// An import that is previewed first: `preview` holds the answer of the last dry run, `result`
// that of the last import, and each clears the other. `fetch` asks the server for either;
// `reload` reads the page's data again after an import.
export class Discovery<R extends { created: unknown[] }> {
  preview: R | null = $state(null);
  result: R | null = $state(null);
  readonly #action: AdminAction;
  readonly #fetch: (dry: boolean) => Promise<unknown>;
  readonly #reload: () => Promise<void>;

  constructor(action: AdminAction, fetch: (dry: boolean) => Promise<unknown>, reload: () => Promise<void>) {
    this.#action = action;
    this.#fetch = fetch;
    this.#reload = reload;
  }

  // A dry run when `dry` is set, otherwise the import; as the page's action.
  run(dry: boolean): void {
    void this.#action.run(async () => {
      const res = (await this.#fetch(dry)) as R;
      if (dry) {
        this.preview = res;
        this.result = null;
      } else {
        this.result = res;
        this.preview = null;
        await this.#reload();
      }
    });
  }
}
