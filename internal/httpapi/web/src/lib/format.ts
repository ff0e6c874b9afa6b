// Display helpers shared by the pages: vocabularies, sizes, durations, times, the page filter of
// the list addresses and the summary of features a build removed.
import { BUILD_FACETS, type Build, type BuildFilter, type BuildSpec } from './api';

export const PLATFORMS = ['linuxbsd', 'windows', 'macos'] as const;
export const ARCHES = ['x86_64', 'arm64', 'universal'] as const;
export const TARGETS = ['editor', 'template_debug', 'template_release'] as const;
export const RUNTIMES = ['standard', 'mono'] as const;
export const PRECISIONS = ['single', 'double'] as const;
export const STATUSES = [
  'queued',
  'preparing',
  'building',
  'packaging',
  'succeeded',
  'failed',
  'canceled',
  'expired'
] as const;
export const TERMINAL = new Set<string>(['succeeded', 'failed', 'canceled', 'expired']);

export const PLATFORM_LABELS: Record<string, string> = {
  linuxbsd: 'Linux',
  windows: 'Windows',
  macos: 'macOS'
};
export const TARGET_LABELS: Record<string, string> = {
  editor: 'Editor',
  template_debug: 'Debug template',
  template_release: 'Release template'
};
export const RUNTIME_LABELS: Record<string, string> = { standard: 'Standard', mono: 'C#/.NET' };
export const PRECISION_LABELS: Record<string, string> = { single: 'Single', double: 'Double' };

export const STATUS_SENTENCES: Record<string, string> = {
  queued: 'Waiting for a builder.',
  preparing: 'Fetching sources and preparing the toolchain.',
  building: 'Compiling.',
  packaging: 'Packaging the artifacts.',
  succeeded: 'Finished. The files are on the Downloads tab.',
  failed: 'This build failed. The log below shows how far it got.',
  canceled: 'This build was canceled.',
  expired: 'This build succeeded, and its files have since been removed by retention.'
};

// The style of a status pill.
export function statusTone(status: string): 'running' | 'ok' | 'bad' | 'off' {
  switch (status) {
    case 'succeeded':
      return 'ok';
    case 'failed':
      return 'bad';
    case 'canceled':
    case 'expired':
      return 'off';
    default:
      return 'running';
  }
}

export function isTerminal(status: string): boolean {
  return TERMINAL.has(status);
}

const SIZE_UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];

export function formatSize(n: number): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '';
  if (n < 1024) return `${n} B`;
  let v = n / 1024;
  let unit = 0;
  while (v >= 1024 && unit < SIZE_UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return `${v.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

function parseTime(t: string | number | Date | null | undefined): number | null {
  if (t === null || t === undefined || t === '') return null;
  const ms = t instanceof Date ? t.getTime() : typeof t === 'number' ? t : Date.parse(t);
  return Number.isFinite(ms) ? ms : null;
}

export function formatDuration(
  start: string | null | undefined,
  end?: string | null,
  now: number = Date.now()
): string {
  const s = parseTime(start);
  if (s === null) return '';
  const e = parseTime(end) ?? now;
  return elapsedText(Math.max(0, Math.round((e - s) / 1000)));
}

// How long a build ran, in whole seconds, in the short form of the build lists and pages: "5s",
// "1m 5s", "1h 5m" (from an hour on, the seconds are left out).
export function elapsedText(secs: number): string {
  if (secs >= 3600) return `${Math.floor(secs / 3600)}h ${Math.floor((secs % 3600) / 60)}m`;
  if (secs >= 60) return `${Math.floor(secs / 60)}m ${secs % 60}s`;
  return `${secs}s`;
}

// Whole seconds as people write them, for a window or a wait the server gave: "5 s",
// "1 min 5 s", "24 h", "23 h 59 min" (from an hour on, the seconds are left out; a zero second
// part is dropped: "2 min", and so is a zero minute part: "24 h").
export function secondsText(secs: number): string {
  if (secs >= 3600) {
    const h = Math.floor(secs / 3600);
    const m = Math.floor((secs % 3600) / 60);
    return m ? `${h} h ${m} min` : `${h} h`;
  }
  if (secs >= 60) {
    const m = Math.floor(secs / 60);
    return secs % 60 ? `${m} min ${secs % 60} s` : `${m} min`;
  }
  return `${secs} s`;
}

const DURATION_UNITS: Record<string, number> = { h: 3600, m: 60, s: 1, ms: 0.001 };

// A duration the server writes in the hours-minutes-seconds form ("24h0m0s", "1m30s", "90s"), as
// people write it; any other text comes back unchanged.
export function durationText(text: string): string {
  const parts = [...text.matchAll(/(\d+(?:\.\d+)?)(h|ms|m|s)/g)];
  if (parts.length === 0 || parts.map((p) => p[0]).join('') !== text) return text;
  const secs = parts.reduce((n, p) => n + Number(p[1]) * DURATION_UNITS[p[2]], 0);
  return secondsText(Math.round(secs));
}

export function formatLocalTime(t: string | null | undefined): string {
  const ms = parseTime(t);
  if (ms === null) return '';
  return new Date(ms).toLocaleString();
}

const RELATIVE_STEPS: [number, Intl.RelativeTimeFormatUnit, number][] = [
  [60, 'second', 1],
  [3600, 'minute', 60],
  [86400, 'hour', 3600],
  [604800, 'day', 86400],
  [2629800, 'week', 604800],
  [31557600, 'month', 2629800]
];

export function formatRelative(t: string | null | undefined, now: number = Date.now()): string {
  const ms = parseTime(t);
  if (ms === null) return '';
  const diff = (ms - now) / 1000;
  const dist = Math.abs(diff);
  if (dist < 45) return 'just now';
  const rtf = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });
  for (const [limit, unit, size] of RELATIVE_STEPS) {
    if (dist < limit) return rtf.format(Math.round(diff / size), unit);
  }
  return rtf.format(Math.round(diff / 31557600), 'year');
}

// Who looks at "Your builds", which decides what the list holds: a token's builds, the builds of
// this browser, or (for an administrator of an anonymous deployment) every visitor's.
export type BuildsViewer = 'token' | 'visitor' | 'administrator';

// The note under the heading of "Your builds" and the text of an empty list.
export function yourBuildsText(viewer: BuildsViewer): { note: string; empty: string } {
  switch (viewer) {
    case 'token':
      return {
        note: 'Builds started with the token you signed in with, in every status.',
        empty: 'No builds from this token yet.'
      };
    case 'visitor':
      return {
        note: 'Builds started from this browser, in every status. Only you can see this list.',
        empty: 'No builds from this browser yet.'
      };
    case 'administrator':
      return {
        note:
          "You are signed in as an administrator, so this list holds every visitor's builds, in " +
          "every status, not only this browser's.",
        empty: 'No builds yet.'
      };
  }
}

// What a build is called: the name of the engine version it was built from, as the server gives it
// while that version exists, else the engine ref. Never the name of another version that records
// the ref now.
export function buildVersionName(build: Pick<Build, 'godot_version' | 'spec'>): string {
  return build.godot_version?.name || build.spec?.godot_ref || '';
}

export function shortCommit(c: string | null | undefined): string {
  return (c ?? '').slice(0, 12);
}

// The filter of the list addresses, read from and written to the URL query: the build filter's
// target and engine members, statuses and modules always as lists, and only the scope "mine".
export interface PageFilter
  extends Pick<
    BuildFilter,
    'platform' | 'arch' | 'target' | 'runtime' | 'precision' | 'godot_ref' | 'godot_version_id'
  > {
  status: string[];
  module: string[];
  scope?: 'mine';
}

function pieces(values: string[]): string[] {
  return values
    .flatMap((v) => v.split(','))
    .map((v) => v.trim())
    .filter((v) => v !== '');
}

function oneOf(v: string | null, allowed: readonly string[]): string | undefined {
  return v !== null && allowed.includes(v) ? v : undefined;
}

export function parsePageFilter(q: URLSearchParams): PageFilter {
  const f: PageFilter = {
    status: pieces(q.getAll('status')).filter((s) => (STATUSES as readonly string[]).includes(s)),
    module: pieces(q.getAll('module'))
  };
  const platform = oneOf(q.get('platform'), PLATFORMS);
  const arch = oneOf(q.get('arch'), ARCHES);
  const target = oneOf(q.get('target'), TARGETS);
  const runtime = oneOf(q.get('runtime'), RUNTIMES);
  const precision = oneOf(q.get('precision'), PRECISIONS);
  const ref = (q.get('godot_ref') ?? '').trim();
  if (platform) f.platform = platform;
  if (arch) f.arch = arch;
  if (target) f.target = target;
  if (runtime) f.runtime = runtime;
  if (precision) f.precision = precision;
  if (ref) f.godot_ref = ref;
  const versionID = (q.get('godot_version_id') ?? '').trim();
  if (/^[1-9][0-9]{0,17}$/.test(versionID)) f.godot_version_id = versionID;
  if (q.get('scope') === 'mine') f.scope = 'mine';
  return f;
}

// The query text without "?"; empty when nothing is set.
export function serializePageFilter(f: PageFilter): string {
  const q = new URLSearchParams();
  for (const s of f.status) q.append('status', s);
  for (const m of f.module) q.append('module', m);
  for (const k of BUILD_FACETS) {
    if (f[k]) q.append(k, f[k] as string);
  }
  if (f.scope) q.append('scope', f.scope);
  return q.toString();
}

export function isFilterSet(f: PageFilter): boolean {
  return serializePageFilter(f) !== '';
}

export function toBuildFilter(f: PageFilter): BuildFilter {
  const b: BuildFilter = { status: [...f.status], module: [...f.module] };
  for (const k of [...BUILD_FACETS, 'scope'] as const) {
    if (f[k]) b[k] = f[k];
  }
  return b;
}

const FEATURE_LABELS: Record<string, string> = {
  enable_3d: '3D',
  vulkan: 'Vulkan',
  opengl3: 'OpenGL',
  module_gdscript_enabled: 'GDScript',
  module_regex_enabled: 'RegEx',
  module_zip_enabled: 'ZIP'
};
const MODULE_KEY = /^module_(.+)_enabled$/;

// The features a build request turned off, as short labels.
export function removedFeatures(spec: BuildSpec | null | undefined): string[] {
  const out: string[] = [];
  for (const [key, value] of Object.entries(spec?.options ?? {})) {
    const m = MODULE_KEY.exec(key);
    if (!(key in FEATURE_LABELS) && !m) continue;
    const off = m ? value === 'disabled' : value === false;
    if (!off) continue;
    out.push(FEATURE_LABELS[key] ?? (m ? m[1] : key));
  }
  if (spec?.disable_default_modules) out.push('Default modules');
  return out;
}
