// The paged build lists (downloads, your builds, all builds): the first page, older pages below
// it, and a refresh of the first page that keeps the older builds already loaded. Answers to a
// request made before the latest first-page load are dropped, so a changed filter never shows a
// stale page. Used from one page's component; not shared between pages.
import type { Build } from '$lib/api';
import { errorText } from '$lib/download';
import { isTerminal } from '$lib/format';

// Fetches one page of at most `limit` builds, those older than `before` when it is set.
export type PageFetch = (page: { limit: number; before?: string }) => Promise<{ builds?: Build[] }>;

export class BuildList {
  builds: Build[] = $state([]);
  loading = $state(true);
  loadingMore = $state(false);
  // The last page came back full, so older builds may follow ("Load older").
  full = $state(false);
  error = $state('');
  // When the list was last read, for durations and relative times.
  now = $state(Date.now());
  #seq = 0;
  readonly #pageSize: number;
  #fetchPage: PageFetch;

  constructor(pageSize: number, fetchPage: PageFetch) {
    this.#pageSize = pageSize;
    this.#fetchPage = fetchPage;
  }

  // Loads the first page, with `fetchPage` replacing the one given so far when set.
  async loadFirst(fetchPage?: PageFetch) {
    if (fetchPage) this.#fetchPage = fetchPage;
    const mine = ++this.#seq;
    this.loading = true;
    this.error = '';
    try {
      const res = await this.#fetchPage({ limit: this.#pageSize });
      if (mine !== this.#seq) return;
      this.builds = res.builds ?? [];
      this.full = this.builds.length === this.#pageSize;
    } catch (err) {
      if (mine === this.#seq) this.error = errorText(err);
    } finally {
      if (mine === this.#seq) this.loading = false;
      this.now = Date.now();
    }
  }

  // The first page again, followed by the older builds already loaded whose id sorts below the
  // last new one.
  async refresh() {
    const mine = this.#seq;
    try {
      const res = await this.#fetchPage({ limit: this.#pageSize });
      if (mine !== this.#seq) return;
      const fresh = res.builds ?? [];
      const last = fresh.length > 0 ? fresh[fresh.length - 1].id : null;
      const older = last === null ? [] : this.builds.filter((b) => b.id < last);
      this.builds = [...fresh, ...older];
      this.error = '';
    } catch (err) {
      if (mine === this.#seq) this.error = errorText(err);
    } finally {
      this.now = Date.now();
    }
  }

  async loadOlder() {
    if (this.loadingMore || this.builds.length === 0) return;
    const mine = this.#seq;
    this.loadingMore = true;
    this.error = '';
    try {
      const res = await this.#fetchPage({
        limit: this.#pageSize,
        before: this.builds[this.builds.length - 1].id
      });
      if (mine !== this.#seq) return;
      const more = res.builds ?? [];
      this.builds = [...this.builds, ...more];
      this.full = more.length === this.#pageSize;
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.loadingMore = false;
    }
  }

  get running() {
    return this.builds.some((b) => !isTerminal(b.status));
  }

  // Refreshes every `ms` while the page is visible and a listed build is still running, and at
  // once when the page becomes visible again. Returns the function that stops it.
  refreshWhileRunning(ms: number): () => void {
    const tick = () => {
      if (!document.hidden && this.running) void this.refresh();
    };
    const timer = setInterval(tick, ms);
    document.addEventListener('visibilitychange', tick);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', tick);
    };
  }
}
