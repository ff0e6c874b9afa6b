// The logic of the build form, kept apart from the page: target tables, module resolution,
// client checks that mirror the server's request validation, option and module reconciliation
// after a catalog load, the request body, drafts and the idempotent submission record.

export const FORM_PLATFORMS = ['linuxbsd', 'windows', 'macos'];
export const ARCHES_FOR: Record<string, string[]> = {
  linuxbsd: ['x86_64', 'arm64'],
  windows: ['x86_64'],
  macos: ['x86_64', 'arm64', 'universal']
};
export const RUNTIMES_FOR: Record<string, string[]> = {
  linuxbsd: ['standard', 'mono'],
  windows: ['standard', 'mono'],
  macos: ['standard', 'mono']
};
export const FORM_TARGET_LABELS: Record<string, string> = {
  editor: 'Editor',
  template_debug: 'Debug export template',
  template_release: 'Release export template'
};
export const FORM_RUNTIME_LABELS: Record<string, string> = {
  standard: 'Standard',
  mono: 'Mono (C#/.NET)'
};
export const FUNCTIONALITY_OPTIONS = [
  'enable_3d',
  'vulkan',
  'opengl3',
  'module_gdscript_enabled',
  'module_regex_enabled',
  'module_zip_enabled'
];

export interface Offer {
  version: string;
  ref?: string;
  requires?: string[];
  pinned?: boolean;
  moving?: boolean;
}

export interface ModuleEntry {
  name: string;
  version?: string;
  default_version?: string;
  ref?: string;
  description?: string;
  donation_url?: string;
  requires?: string[];
  versions?: Offer[];
}

export interface OptionDef {
  key: string;
  label?: string;
  description?: string;
  kind: string;
  default: unknown;
  values?: string[];
}

export interface EngineVersion {
  id?: number;
  name: string;
  ref: string;
  major: number;
  minor: number;
  default?: boolean;
}

// The offer a label stands for: the label, else the module's default; a module without a list
// of offers stands for itself at its default.
export function entryFor(m: ModuleEntry, label: string): Offer | null {
  const want = label || m.default_version || m.version || '';
  if (!want) return null;
  const found = (m.versions ?? []).find((v) => v.version === want);
  if (found) return found;
  if (!m.versions && want === (m.default_version || m.version)) {
    return { version: want, ref: m.ref, requires: m.requires };
  }
  return null;
}

export interface Resolution {
  selected: Set<string>;
  impliedBy: Map<string, string[]>;
  missing: string[];
  cycle: boolean;
  resolved: Map<string, string>;
  needsVersion: string[];
}

// What a set of picked modules (name -> label, "" for the default) selects from the catalog.
export function resolveModules(offered: ModuleEntry[], picked: Map<string, string>): Resolution {
  const byName = new Map(offered.map((m) => [m.name, m]));
  const selected = new Set<string>();
  const impliedBy = new Map<string, string[]>();
  const missing: string[] = [];
  const resolved = new Map<string, string>();
  const needsVersion: string[] = [];
  const entries = new Map<string, Offer | null>();

  const settle = (name: string, label: string) => {
    const m = byName.get(name);
    if (!m) return;
    const e = entryFor(m, label);
    entries.set(name, e);
    if (e) resolved.set(name, e.version);
    else if (!label && !needsVersion.includes(name)) needsVersion.push(name);
  };

  for (const [name, label] of picked) settle(name, label);

  for (const root of picked.keys()) {
    if (!byName.has(root)) continue;
    const queue = [root];
    const seen = new Set<string>([root]);
    selected.add(root);
    while (queue.length > 0) {
      const name = queue.shift()!;
      for (const req of entries.get(name)?.requires ?? []) {
        if (!byName.has(req)) {
          if (!missing.includes(req)) missing.push(req);
          continue;
        }
        if (!picked.has(req)) {
          const by = impliedBy.get(req) ?? [];
          if (!by.includes(root)) by.push(root);
          impliedBy.set(req, by);
          if (!entries.has(req)) settle(req, '');
        }
        selected.add(req);
        if (!seen.has(req)) {
          seen.add(req);
          queue.push(req);
        }
      }
    }
  }
  for (const name of picked.keys()) impliedBy.delete(name);

  // A back edge in a depth-first walk over the same requirements is a cycle.
  let cycle = false;
  const state = new Map<string, 'open' | 'done'>();
  const visit = (name: string) => {
    if (cycle) return;
    state.set(name, 'open');
    for (const req of entries.get(name)?.requires ?? []) {
      if (!byName.has(req)) continue;
      const s = state.get(req);
      if (s === 'open') {
        cycle = true;
        return;
      }
      if (!s) visit(req);
    }
    state.set(name, 'done');
  };
  for (const name of picked.keys()) if (byName.has(name) && !state.has(name)) visit(name);

  return { selected, impliedBy, missing, cycle, resolved, needsVersion };
}

export interface RequestBody {
  godot_ref: string;
  godot_version_id?: number;
  catalog_revision?: string;
  options?: Record<string, unknown>;
  platform: string;
  arch: string;
  runtime?: string;
  target: string;
  precision?: string;
  modules?: { name: string; version?: string; ref?: string }[];
  disable_default_modules?: boolean;
  extra_scons?: string[];
}

export interface FormState {
  version: EngineVersion | null;
  revision: string;
  options: Record<string, unknown>;
  platform: string;
  arch: string;
  runtime: string;
  target: string;
  precision: string;
  selected: Iterable<string>;
  resolved: Map<string, string>;
  disableDefaultModules: boolean;
  extraScons: string;
}

export function extraLines(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// The request in the key order the server and the idempotency record see.
export function buildBody(f: FormState): RequestBody {
  const hasId = f.version?.id !== undefined && f.version?.id !== null;
  const body: RequestBody = { godot_ref: f.version?.ref ?? '' } as RequestBody;
  if (hasId) {
    body.godot_version_id = f.version!.id;
    body.catalog_revision = f.revision;
    body.options = { ...f.options };
  }
  body.platform = f.platform;
  body.arch = f.arch;
  if (f.runtime !== 'standard') body.runtime = f.runtime;
  body.target = f.target;
  body.precision = f.precision;
  const names = [...f.selected].sort();
  if (names.length > 0) {
    body.modules = names.map((name) => {
      const v = f.resolved.get(name);
      return v ? { name, version: v } : { name };
    });
  }
  if (f.disableDefaultModules) body.disable_default_modules = true;
  if (!hasId) {
    const lines = extraLines(f.extraScons);
    if (lines.length > 0) body.extra_scons = lines;
  }
  return body;
}

export interface FieldError {
  field: string;
  message: string;
}

const REF = /^[A-Za-z0-9][A-Za-z0-9._/-]{0,127}$/;
const MODULE_NAME = /^[a-z][a-z0-9_]{0,63}$/;
const EXTRA = /^[a-z_][a-z0-9_]*=[A-Za-z0-9._,/+-]+$/;
const MANAGED = new Set([
  'platform',
  'arch',
  'target',
  'precision',
  'custom_modules',
  'modules_enabled_by_default',
  'module_mono_enabled',
  'osxcross_sdk',
  'vulkan_sdk_path',
  'mingw_prefix',
  'generate_bundle',
  'bundle_sign_identity'
]);
const q = (s: unknown) => JSON.stringify(String(s));

// The browser's share of the server's request validation, with the same texts.
export function clientChecks(b: RequestBody): FieldError[] {
  const errs: FieldError[] = [];
  const add = (field: string, message: string) => errs.push({ field, message });
  if (!b.godot_ref) add('godot_ref', 'godot_ref is required');
  else if (!REF.test(b.godot_ref)) add('godot_ref', `godot_ref ${q(b.godot_ref)} is not a valid git ref`);
  if (!FORM_PLATFORMS.includes(b.platform)) add('platform', `unsupported platform ${q(b.platform)}`);
  if (!['x86_64', 'arm64', 'universal'].includes(b.arch)) add('arch', `unsupported arch ${q(b.arch)}`);
  else if (ARCHES_FOR[b.platform] && !ARCHES_FOR[b.platform].includes(b.arch)) {
    add('arch', `platform ${q(b.platform)} does not support arch ${q(b.arch)}`);
  }
  const runtime = b.runtime ?? 'standard';
  if (!['standard', 'mono'].includes(runtime)) add('runtime', `unsupported runtime ${q(runtime)}`);
  else if (RUNTIMES_FOR[b.platform] && !RUNTIMES_FOR[b.platform].includes(runtime)) {
    add('runtime', `platform ${q(b.platform)} does not support runtime ${q(runtime)}`);
  }
  if (!Object.keys(FORM_TARGET_LABELS).includes(b.target)) add('target', `unsupported target ${q(b.target)}`);
  if (b.precision && !['single', 'double'].includes(b.precision)) {
    add('precision', `unsupported precision ${q(b.precision)}`);
  }
  const seen = new Set<string>();
  for (const m of b.modules ?? []) {
    if (!MODULE_NAME.test(m.name)) {
      add('modules', `module name ${q(m.name)} is not a valid module identifier`);
      continue;
    }
    if (seen.has(m.name)) {
      add('modules', `module ${q(m.name)} listed more than once`);
      continue;
    }
    seen.add(m.name);
    if (m.version && !REF.test(m.version)) {
      add('modules', `module ${q(m.name)}: version ${q(m.version)} is not a valid version label`);
      continue;
    }
    if (m.version && m.ref) {
      add('modules', `module ${q(m.name)}: give either a version or a ref, not both`);
      continue;
    }
    if (m.ref && !REF.test(m.ref)) {
      add('modules', `module ${q(m.name)}: ref ${q(m.ref)} is not a valid git ref`);
      continue;
    }
  }
  for (const arg of b.extra_scons ?? []) {
    if (!EXTRA.test(arg)) {
      add('extra_scons', `extra_scons ${q(arg)} must be a plain key=value argument`);
      continue;
    }
    const key = arg.slice(0, arg.indexOf('='));
    if (MANAGED.has(key)) add('extra_scons', `extra_scons ${q(key)} overrides a pipeline-managed setting`);
  }
  return errs;
}

const MESSAGE_FIELDS: [RegExp, string][] = [
  [/^godot_ref is required$/, 'godot_ref'],
  [/^godot_ref .* is not a valid git ref$/, 'godot_ref'],
  [/^unknown godot_ref/, 'godot_ref'],
  [/^unsupported platform/, 'platform'],
  [/^unsupported arch/, 'arch'],
  [/^platform .* does not support arch/, 'arch'],
  [/^unsupported runtime/, 'runtime'],
  [/^platform .* does not support runtime/, 'runtime'],
  [/^unsupported target/, 'target'],
  [/^unsupported precision/, 'precision'],
  [/^module name .* is not a valid module identifier$/, 'modules'],
  [/^module .* listed more than once$/, 'modules'],
  [/^module .*: ref .* is not a valid git ref$/, 'modules'],
  [/^Godot .* does not offer:/, 'modules'],
  [/^extra_scons/, 'extra_scons']
];

// The form field a server message is about, or null.
export function fieldForMessage(message: string): string | null {
  for (const [re, field] of MESSAGE_FIELDS) if (re.test(message)) return field;
  return null;
}

// Previous option values that are still valid for their definitions; defaults elsewhere.
export function reconcileOptions(
  defs: OptionDef[],
  prev: Record<string, unknown>
): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const d of defs) {
    const v = prev[d.key];
    const valid =
      d.kind === 'boolean'
        ? typeof v === 'boolean'
        : typeof v === 'string' && (d.values ?? []).includes(v);
    out[d.key] = valid ? v : d.default;
  }
  return out;
}

// Picked modules against a newly loaded catalog: those it no longer lists are dropped, labels it
// no longer offers fall back to the default.
export function reconcilePicked(
  offered: ModuleEntry[],
  picked: Map<string, string>
): { picked: Map<string, string>; dropped: string[]; revised: string[] } {
  const byName = new Map(offered.map((m) => [m.name, m]));
  const next = new Map<string, string>();
  const dropped: string[] = [];
  const revised: string[] = [];
  for (const [name, label] of picked) {
    const m = byName.get(name);
    if (!m) {
      dropped.push(name);
      continue;
    }
    if (label && !(m.versions ?? []).some((v) => v.version === label)) {
      revised.push(`${name} ${label}`);
      next.set(name, '');
      continue;
    }
    next.set(name, label);
  }
  return { picked: next, dropped, revised };
}

export const DRAFT_KEY = 'cvn:build-draft:v3';
export const OLD_DRAFT_KEY = 'cvn:build-draft:v2';
export const SUBMISSION_KEY = 'cvn-submission';

// The form's draft. It records the engine version (`godot_ref`, `godot_version_id`) only when the
// user chose it, and says so with `version_chosen`: a version the form took by itself, the
// preselection of the day, is not kept, so that the form opens on the preselection of the day
// after. A draft without `version_chosen` (an older one) keeps no version either.
export interface Draft {
  godot_ref?: string;
  godot_version_id?: number;
  version_chosen?: boolean;
  options?: Record<string, unknown>;
  platform?: string;
  arch?: string;
  runtime?: string;
  target?: string;
  precision?: string;
  modules?: { name: string; version?: string }[];
  disable_default_modules?: boolean;
  extra_scons?: string[];
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The saved draft; an older draft is read once and its key removed. Failures read as none.
export function readDraft(s: Storage | null = storage()): Draft | null {
  if (!s) return null;
  try {
    const v3 = s.getItem(DRAFT_KEY);
    if (v3 !== null) return JSON.parse(v3);
    const v2 = s.getItem(OLD_DRAFT_KEY);
    if (v2 === null) return null;
    s.removeItem(OLD_DRAFT_KEY);
    return JSON.parse(v2);
  } catch {
    return null;
  }
}

export function writeDraft(d: Draft, s: Storage | null = storage()): void {
  try {
    s?.setItem(DRAFT_KEY, JSON.stringify(d));
  } catch {
    // storage full or disabled: the draft is a convenience
  }
}

// A random key for Idempotency-Key. randomUUID exists only in secure contexts; elsewhere the key
// is drawn from getRandomValues, still 16 to 128 characters of [A-Za-z0-9_-].
export function newIdempotencyKey(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export interface SubmissionRecord {
  spec: string;
  key: string;
}

let remembered: SubmissionRecord | null = null;

// The record for a request text: the remembered one (memory, else storage) while the request is
// unchanged, else a new key. It is stored before the request is sent, so a retry after a lost
// answer replays the same key.
export function submissionFor(specText: string, s: Storage | null = storage()): SubmissionRecord {
  let rec = remembered;
  if (!rec && s) {
    try {
      const raw = s.getItem(SUBMISSION_KEY);
      if (raw) rec = JSON.parse(raw);
    } catch {
      rec = null;
    }
  }
  if (!rec || rec.spec !== specText || typeof rec.key !== 'string') {
    rec = { spec: specText, key: newIdempotencyKey() };
  }
  remembered = rec;
  try {
    s?.setItem(SUBMISSION_KEY, JSON.stringify(rec));
  } catch {
    // ignored: the in-memory record still guards this page
  }
  return rec;
}

export function forgetSubmission(s: Storage | null = storage()): void {
  remembered = null;
  try {
    s?.removeItem(SUBMISSION_KEY);
  } catch {
    // ignored
  }
}

// An option value as the review panel and the option lists show it.
export function optionText(v: unknown): string {
  if (v === true) return 'on';
  if (v === false) return 'off';
  return String(v ?? '').replaceAll('_', ' ');
}

export function choiceLabel(v: string): string {
  const t = v.replaceAll('_', ' ');
  return t.charAt(0).toUpperCase() + t.slice(1);
}
