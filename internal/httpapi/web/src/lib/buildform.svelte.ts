// The build form's state: engine version and target, the catalog of modules and options loaded
// for them, the picked modules and their requirements, the identical-build lookup, the saved
// draft and the idempotent submission. The rules it applies are the pure functions of
// buildform.ts; the page and its components only show this state and change it.
import { untrack } from 'svelte';
import { ApiError, api, cachedVersions, type Build } from './api';
import {
  ARCHES_FOR,
  FORM_RUNTIME_LABELS,
  FORM_TARGET_LABELS,
  FUNCTIONALITY_OPTIONS,
  RUNTIMES_FOR,
  buildBody,
  clientChecks,
  extraLines,
  fieldForMessage,
  forgetSubmission,
  readDraft,
  reconcileOptions,
  reconcilePicked,
  resolveModules,
  submissionFor,
  writeDraft,
  type EngineVersion,
  type ModuleEntry,
  type OptionDef
} from './buildform';
import { errorText } from './download';
import { parsePageFilter, serializePageFilter } from './format';
import { ensureVerified } from './human.svelte';
import { preselectedVersion } from './versions';

export const needsVersionText = (names: string[]) =>
  `${names.join(', ')}: published only as a branch, which changes between builds. Choose a version.`;
export const WAIT_CATALOG_TEXT = 'Wait for a valid module catalog before submitting.';
// The refusal, and the allowance's note, while the address has a build that has not finished.
export const OUTSTANDING_TEXT =
  'Your IP already has an outstanding build. You can submit another once it has finished.';
// The identical-build lookup waits this long after the request last changed.
export const LOOKUP_DELAY_MS = 400;
// The allowance of an anonymous visitor is read again this often.
export const ADMISSION_EVERY_MS = 30_000;

export interface Admission {
  remaining: number;
  outstanding: boolean;
  queued: number;
  capacity: number;
  // Seconds until a spent allowance has room again; 0 while it has.
  retry_after?: number;
}

// Whether the allowance read last admits no submission now: the address has a build that has not
// finished, or has used its submissions of the rolling window.
export function admissionSpent(a: Admission | null): boolean {
  return a !== null && (a.outstanding || a.remaining <= 0);
}

// The key of an engine version in the version select: its id, else its ref.
export const keyOf = (v: EngineVersion) => (v.id !== undefined && v.id !== null ? String(v.id) : v.ref);

export class BuildForm {
  health = $state('checking...');
  versions: EngineVersion[] = $state([]);
  versionsLoaded = $state(false);
  versionsError = $state('');
  versionNotice = $state('');
  selectedKey = $state('');
  // The user chose the engine version (in the form, through the link's query, or in an earlier
  // visit, as the draft says); until then the form shows the preselection and the draft keeps
  // no version.
  versionChosen = $state(false);
  platform = $state('linuxbsd');
  arch = $state('x86_64');
  runtime = $state('standard');
  target = $state('editor');
  precision = $state('single');
  optionDefs: OptionDef[] = $state([]);
  options: Record<string, unknown> = $state({});
  modules: ModuleEntry[] = $state([]);
  picked = $state(new Map<string, string>());
  disableDefault = $state(false);
  extraScons = $state('');
  catalogKey = $state('');
  revision = $state('');
  catalogError = $state('');
  loading = $state(false);
  dropped: string[] = $state([]);
  revised: string[] = $state([]);
  lookupMatches: Build[] = $state([]);
  lookupState: 'idle' | 'done' = $state('idle');
  lookupError = $state('');
  admission: Admission | null = $state(null);
  fieldErrors: Record<string, string> = $state({});
  optionErrors: Record<string, string> = $state({});
  banner = $state('');
  // Set while the banner is the refusal for a build of the address that has not finished; `build`
  // is that build's id when it is this browser's, which the visitor may open.
  outstanding: { build: string } | null = $state(null);
  submitting = $state(false);
  archNotice = $state('');
  runtimeNotice = $state('');
  // Raised to load the catalog again for an unchanged selection.
  reloadCount = $state(0);

  version = $derived(this.versions.find((v) => keyOf(v) === this.selectedKey) ?? null);
  hasId = $derived(this.version?.id !== undefined && this.version?.id !== null);
  currentKey = $derived(`${this.selectedKey}|${this.platform}|${this.arch}|${this.runtime}`);
  resolution = $derived(resolveModules(this.modules, this.picked));
  body = $derived(
    buildBody({
      version: this.version,
      revision: this.revision,
      options: this.options,
      platform: this.platform,
      arch: this.arch,
      runtime: this.runtime,
      target: this.target,
      precision: this.precision,
      selected: this.resolution.selected,
      resolved: this.resolution.resolved,
      disableDefaultModules: this.disableDefault,
      extraScons: this.extraScons
    })
  );
  catalogCurrent = $derived(!this.loading && this.catalogKey === this.currentKey && this.catalogKey !== '');
  blocked = $derived(
    this.resolution.missing.length > 0 || this.resolution.cycle || this.resolution.needsVersion.length > 0
  );
  canSubmit = $derived(
    !this.submitting &&
      this.versions.length > 0 &&
      this.catalogCurrent &&
      !(this.hasId && !this.revision) &&
      !this.catalogError &&
      !this.blocked
  );
  // The visitor's allowance admits nothing now; an administrator's submissions do not count.
  spent = $derived(admissionSpent(this.admission));
  functionality = $derived(this.optionDefs.filter((d) => FUNCTIONALITY_OPTIONS.includes(d.key)));
  imageOptions = $derived(this.optionDefs.filter((d) => !FUNCTIONALITY_OPTIONS.includes(d.key)));
  // Extra SCons lines change how the engine is built as much as the options do.
  extraList = $derived(this.hasId ? [] : extraLines(this.extraScons));
  changedImage = $derived(
    this.imageOptions.filter((d) => this.options[d.key] !== d.default).length + this.extraList.length
  );
  changedAll = $derived(this.optionDefs.filter((d) => this.options[d.key] !== d.default));
  reviewLine = $derived(
    [
      this.version?.name ?? '',
      FORM_TARGET_LABELS[this.target] ?? this.target,
      `${this.platform}/${this.arch}`,
      this.precision,
      ...(this.runtime !== 'standard' ? [FORM_RUNTIME_LABELS[this.runtime] ?? this.runtime] : [])
    ]
      .filter((part) => part !== '')
      .join(' · ')
  );
  browseQuery = $derived(
    serializePageFilter({
      status: [],
      module: [],
      platform: this.platform,
      arch: this.arch,
      target: this.target,
      godot_ref: this.version?.ref
    })
  );

  #catalogAbort: AbortController | null = null;
  #lookupTimer: ReturnType<typeof setTimeout> | null = null;
  #lookupAbort: AbortController | null = null;
  #admissionTimer: ReturnType<typeof setInterval> | null = null;
  // An anonymous deployment, where visitors have an allowance to read.
  #anonymous = false;

  // Whether the Build button may be used: the form can submit and, for anyone but an
  // administrator, the allowance read last admits a submission.
  mayBuild(isAdmin: boolean): boolean {
    return this.canSubmit && (isAdmin || !this.spent);
  }

  // Target narrowing: a choice the platform cannot build is replaced, with a notice.
  narrow() {
    const arches = ARCHES_FOR[this.platform] ?? [];
    if (!arches.includes(this.arch) && arches.length > 0) {
      this.archNotice = `${this.platform} cannot build ${this.arch}; switched to ${arches[0]}.`;
      this.arch = arches[0];
    }
    const runtimes = RUNTIMES_FOR[this.platform] ?? [];
    if (!runtimes.includes(this.runtime) && runtimes.length > 0) {
      this.runtimeNotice = `${this.platform}/${this.arch} cannot build ${FORM_RUNTIME_LABELS[this.runtime] ?? this.runtime}; switched to ${FORM_RUNTIME_LABELS[runtimes[0]]}.`;
      this.runtime = runtimes[0];
    }
  }

  targetChanged() {
    this.archNotice = '';
    this.runtimeNotice = '';
    this.narrow();
  }

  // Catalog load for the current selection; a newer request cancels the older one.
  async loadCatalog(v: EngineVersion, forKey: string, tgt: { platform: string; arch: string; runtime: string }) {
    this.#catalogAbort?.abort();
    const abort = new AbortController();
    this.#catalogAbort = abort;
    this.catalogKey = '';
    this.catalogError = '';
    this.revision = '';
    this.loading = true;
    try {
      let list: ModuleEntry[];
      let rev = '';
      let defs: OptionDef[] = [];
      if (v.id !== undefined && v.id !== null) {
        const snap = (await api.catalog(v.id, tgt, abort.signal)) as {
          modules?: ModuleEntry[];
          revision?: unknown;
          options?: OptionDef[];
        };
        list = snap.modules ?? [];
        rev = snap.revision !== undefined && snap.revision !== null ? String(snap.revision) : '';
        defs = snap.options ?? [];
      } else {
        const res = (await api.listModules(v.ref, tgt, abort.signal)) as { modules?: ModuleEntry[] };
        list = res.modules ?? [];
      }
      if (abort.signal.aborted) return;
      this.modules = list;
      this.catalogKey = forKey;
      this.revision = rev;
      this.optionDefs = defs;
      this.options = reconcileOptions(defs, untrack(() => this.options));
      const r = reconcilePicked(list, untrack(() => this.picked));
      this.picked = r.picked;
      this.dropped = r.dropped;
      this.revised = r.revised;
    } catch (err) {
      if (abort.signal.aborted) return;
      this.modules = [];
      this.catalogError = errorText(err) || 'could not load the module list';
    } finally {
      if (this.#catalogAbort === abort) {
        this.loading = false;
        this.#catalogAbort = null;
      }
    }
  }

  // The form's reactions to its own changes, for as long as the calling component lives: the
  // catalog follows the selection, the draft follows every change once the engine versions are
  // known, and the identical-build lookup follows the request. Call while the component is
  // being set up.
  follow() {
    $effect(() => {
      const v = this.version;
      const key = this.currentKey;
      const tgt = { platform: this.platform, arch: this.arch, runtime: this.runtime };
      void this.reloadCount;
      if (!v) return;
      untrack(() => this.loadCatalog(v, key, tgt));
    });
    $effect(() => {
      const b = this.body;
      if (!this.versionsLoaded) return;
      const version = this.versionChosen
        ? { godot_ref: b.godot_ref, godot_version_id: this.version?.id, version_chosen: true }
        : {};
      writeDraft({
        ...version,
        options: $state.snapshot(this.options),
        platform: this.platform,
        arch: this.arch,
        runtime: this.runtime,
        target: this.target,
        precision: this.precision,
        modules: [...this.picked].map(([name, v]) => (v ? { name, version: v } : { name })),
        disable_default_modules: this.disableDefault,
        extra_scons: extraLines(this.extraScons)
      });
    });
    $effect(() => {
      const text = JSON.stringify(this.body);
      const ready = this.catalogCurrent && !this.submitting;
      untrack(() => {
        this.#cancelLookup();
        if (!ready) return;
        this.#lookupTimer = setTimeout(() => void this.lookup(text), LOOKUP_DELAY_MS);
      });
    });
    $effect(() => () => this.stop());
  }

  #cancelLookup() {
    if (this.#lookupTimer !== null) clearTimeout(this.#lookupTimer);
    this.#lookupAbort?.abort();
    this.#lookupTimer = null;
  }

  async lookup(text: string) {
    const spec = JSON.parse(text);
    if (clientChecks(spec).length > 0) {
      this.lookupMatches = [];
      this.lookupState = 'idle';
      return;
    }
    const abort = new AbortController();
    this.#lookupAbort = abort;
    try {
      const res = await api.lookupBuilds(spec, abort.signal);
      if (abort.signal.aborted) return;
      this.lookupMatches = res.builds ?? [];
      this.lookupState = 'done';
    } catch {
      if (abort.signal.aborted) return;
      this.lookupMatches = [];
      this.lookupState = 'idle';
    }
  }

  restoreDraft() {
    const draft = readDraft();
    if (!draft) return;
    const chosen = draft.version_chosen === true;
    const spec = {
      godot_ref: draft.godot_ref ?? '',
      platform: draft.platform ?? '',
      arch: draft.arch ?? '',
      runtime: draft.runtime,
      target: draft.target ?? '',
      precision: draft.precision,
      modules: draft.modules ?? [],
      extra_scons: draft.extra_scons ?? []
    };
    // A draft without a chosen version has no ref to check.
    if (clientChecks(spec).some((e) => chosen || e.field !== 'godot_ref')) return;
    const v = !chosen
      ? undefined
      : draft.godot_version_id !== undefined && draft.godot_version_id !== null
        ? this.versions.find((x) => x.id === draft.godot_version_id)
        : this.versions.find((x) => x.ref === draft.godot_ref);
    if (chosen && !v) {
      this.versionNotice = 'The saved version is no longer available. Please review your selections.';
    } else {
      // The modules picked go with the version chosen, or with the preselection the form shows.
      if (v) {
        this.selectedKey = keyOf(v);
        this.versionChosen = true;
      }
      this.picked = new Map((draft.modules ?? []).map((m) => [m.name, m.version ?? '']));
    }
    this.platform = spec.platform;
    this.arch = spec.arch;
    if (draft.runtime) this.runtime = draft.runtime;
    this.target = spec.target;
    this.precision = draft.precision || 'single';
    this.disableDefault = !!draft.disable_default_modules;
    this.extraScons = (draft.extra_scons ?? []).join('\n');
    this.options = draft.options ?? {};
  }

  // The target and engine version a link to the form asks for, over the draft's.
  applyQuery(params: URLSearchParams) {
    const f = parsePageFilter(params);
    if (f.platform) this.platform = f.platform;
    if (f.arch) this.arch = f.arch;
    if (f.target) this.target = f.target;
    if (f.runtime) this.runtime = f.runtime;
    if (f.precision) this.precision = f.precision;
    if (f.godot_ref) {
      const v = this.versions.find((x) => x.ref === f.godot_ref);
      if (v) {
        this.selectedKey = keyOf(v);
        this.versionChosen = true;
      }
    }
  }

  async readAdmission() {
    try {
      this.admission = (await api.admissionStatus()) as Admission;
    } catch {
      this.admission = null;
    }
  }

  // The first reads: the server's health, the engine versions, then the draft and the link's
  // query (read from `query` once the versions are known) over the defaults; in an anonymous
  // deployment also the visitor's allowance, again every 30 s until stop().
  start(anonymous: boolean, query: () => URLSearchParams) {
    api
      .health()
      .then((h) => (this.health = String((h as { status?: unknown })?.status ?? 'unknown')))
      .catch((err) => (this.health = errorText(err) || 'unreachable'));
    void this.#loadVersions(query);
    // The allowance applies only to anonymous visitors; a token deployment has none to show.
    this.#anonymous = anonymous;
    if (anonymous) {
      void this.readAdmission();
      this.#admissionTimer = setInterval(() => void this.readAdmission(), ADMISSION_EVERY_MS);
    }
  }

  async #loadVersions(query: () => URLSearchParams) {
    try {
      const res = (await cachedVersions()) as unknown as { versions?: EngineVersion[] };
      this.versions = res.versions ?? [];
      const first = preselectedVersion(this.versions);
      if (first) this.selectedKey = keyOf(first);
    } catch (err) {
      this.versionsError =
        err instanceof ApiError && err.status === 503
          ? 'The catalog is unavailable. Check the server’s database connection.'
          : errorText(err) || 'could not load Godot versions';
    }
    this.restoreDraft();
    this.applyQuery(query());
    this.narrow();
    this.versionsLoaded = true;
  }

  stop() {
    if (this.#admissionTimer !== null) clearInterval(this.#admissionTimer);
    this.#admissionTimer = null;
    this.#cancelLookup();
    this.#catalogAbort?.abort();
  }

  // The user chose the engine version now selected.
  chooseVersion() {
    this.versionChosen = true;
  }

  togglePick(name: string, on: boolean) {
    const next = new Map(this.picked);
    if (on) next.set(name, '');
    else next.delete(name);
    this.picked = next;
  }

  pickVersion(name: string, label: string) {
    const next = new Map(this.picked);
    next.set(name, label);
    this.picked = next;
  }

  setOption(key: string, value: unknown) {
    this.options = { ...this.options, [key]: value };
  }

  // The option combinations a catalog-backed build cannot have; true when one is marked.
  #checkOptions(): boolean {
    if (this.target === 'editor' && this.options.enable_3d === false) {
      this.optionErrors = {
        enable_3d: 'Editor builds require 3D. Enable it, or choose an export template.'
      };
    } else if (this.options.vulkan === false && this.options.opengl3 === false) {
      this.optionErrors = { opengl3: 'Enable at least one rendering backend.' };
    }
    return Object.keys(this.optionErrors).length > 0;
  }

  // A refusal of the server: on the field it names, else in the banner. A catalog that changed
  // under the form is loaded again; after a refusal for the visitor's allowance (429: a build
  // still outstanding, or the window's submissions used) the allowance is read again, which
  // disables Build until it has room. A refusal for the outstanding build is said alone, with no
  // wait: it lasts until that build ends, whatever Retry-After holds.
  #showRefusal(err: unknown) {
    if (err instanceof ApiError) {
      if (err.status === 409 && err.message.includes('catalog changed')) this.reloadCount++;
      if (err.status === 429 && this.#anonymous) void this.readAdmission();
      if (err.status === 429 && err.body.outstanding === true) {
        const build = err.body.outstanding_build;
        this.outstanding = { build: typeof build === 'string' ? build : '' };
        this.banner = OUTSTANDING_TEXT;
        return;
      }
      const field = fieldForMessage(err.message);
      if (field && err.status !== 503) this.fieldErrors = { [field]: err.message };
      else this.banner = err.message;
    } else {
      this.banner = errorText(err) || 'could not submit the build';
    }
  }

  // Submits the request once the form allows it: the client checks first, then the verification
  // of an anonymous visitor (not of an administrator), then the request under the idempotency key
  // of its text; `created` is called with the new build's id before the form leaves the
  // submitting state. Returns true when the form now shows an error, so the page can move the
  // focus to it; false when it was sent, or a submission is already under way.
  async submit(isAdmin: boolean, created: (id: string) => Promise<unknown>): Promise<boolean> {
    if (this.submitting || (!isAdmin && this.spent)) return false;
    this.outstanding = null;
    if (this.loading || !this.catalogCurrent || (this.hasId && !this.revision) || this.catalogError || this.blocked) {
      this.banner =
        this.resolution.needsVersion.length > 0
          ? needsVersionText(this.resolution.needsVersion)
          : WAIT_CATALOG_TEXT;
      return true;
    }
    this.fieldErrors = {};
    this.optionErrors = {};
    this.banner = '';
    if (this.hasId && this.#checkOptions()) return true;
    const spec = $state.snapshot(this.body);
    const errs = clientChecks(spec);
    if (errs.length > 0) {
      const f: Record<string, string> = {};
      for (const err of errs) f[err.field] ??= err.message;
      this.fieldErrors = f;
      return true;
    }
    this.submitting = true;
    try {
      if (!isAdmin) await ensureVerified();
      const rec = submissionFor(JSON.stringify(spec));
      const job = await api.createBuild(spec, rec.key, isAdmin);
      forgetSubmission();
      await created(job.id);
      return false;
    } catch (err) {
      this.#showRefusal(err);
      return true;
    } finally {
      this.submitting = false;
    }
  }
}
