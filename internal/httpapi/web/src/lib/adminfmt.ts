// Texts and request bodies of the administration pages.
import { durationText } from './format';

export interface ReleaseBounds {
  min_godot_major?: number | null;
  min_godot_minor?: number | null;
  max_godot_major?: number | null;
  max_godot_minor?: number | null;
}

// The engines a release builds for, as its "Needs Godot" cell reads; empty without a minimum.
export function boundText(r: ReleaseBounds): string {
  if (r.min_godot_major === null || r.min_godot_major === undefined) return '';
  const min = `${r.min_godot_major}.${r.min_godot_minor ?? 0}`;
  if (r.max_godot_major === null || r.max_godot_major === undefined) return `${min} or newer`;
  const maxMinorSet = r.max_godot_minor !== null && r.max_godot_minor !== undefined;
  if (!maxMinorSet && r.max_godot_major === r.min_godot_major && (r.min_godot_minor ?? 0) === 0) {
    return `${r.min_godot_major}.x only`;
  }
  const max = maxMinorSet ? `${r.max_godot_major}.${r.max_godot_minor}` : `${r.max_godot_major}.x`;
  if (min === max) return `${min} only`;
  return `${min} to ${max}`;
}

export function suggestionBoundText(s: { min_godot?: string; max_godot?: string }): string {
  if (s.min_godot && s.max_godot) return `${s.min_godot} to ${s.max_godot}`;
  if (s.min_godot) return `${s.min_godot} or newer`;
  if (s.max_godot) return `${s.max_godot} or older`;
  return '';
}

export interface QuotaView {
  unlimited?: boolean;
  limit?: number;
  used?: number;
  window?: string;
}

export function quotaText(q: QuotaView | null | undefined): string {
  if (!q || q.unlimited) return 'unlimited';
  if (q.limit === 0) return 'may not build';
  return `${q.used ?? 0} / ${q.limit} per ${durationText(q.window ?? '')}`;
}

export type Allowance = 'unlimited' | 'limited' | 'none';

// The body of "issue a token": no quota for unlimited (a typed window is dropped too), 0 for none.
export function tokenBody(f: {
  name: string;
  isAdmin: boolean;
  allowance: Allowance;
  count: number;
  window: string;
}): Record<string, unknown> {
  const body: Record<string, unknown> = { name: f.name, is_admin: f.isAdmin };
  if (f.allowance === 'unlimited') return body;
  body.build_quota = f.allowance === 'none' ? 0 : f.count;
  if (f.window.trim() !== '') body.quota_window = f.window.trim();
  return body;
}

// Distinct "major.minor" texts of the engine versions, sorted as texts, descending.
export function minorsOf(versions: { major: number; minor: number }[]): string[] {
  const set = new Set(versions.map((v) => `${v.major}.${v.minor}`));
  return [...set].sort().reverse();
}

// The prefill of the minimum editor: the first pending suggestion with a minimum, else 4.4.
export function minimumPrefill(suggestions: { min_godot?: string }[]): [number, number] {
  const s = suggestions.find((x) => x.min_godot);
  if (s?.min_godot) {
    const [a, b] = s.min_godot.split('.');
    const major = Number(a);
    const minor = Number(b);
    if (Number.isInteger(major) && Number.isInteger(minor)) return [major, minor];
  }
  return [4, 4];
}

// The browser's checks of the catalog forms, the rules the server applies to the same fields: a
// git ref or version label (a letter or digit, then at most 127 letters, digits, ".", "_", "/"
// or "-"), and a repository a mirror can be cloned from (https://, ssh://, git://, file://,
// user@host:path or an absolute path; nothing that starts with "-", which git or ssh would take
// for an option). Written for the pattern attribute (whole value, v flag).
export const GIT_REF_PATTERN = '[A-Za-z0-9][A-Za-z0-9._\\/\\-]{0,127}';
export const GIT_REF_TITLE = 'A letter or digit, then letters, digits, ".", "_", "/" or "-"';
export const REPOSITORY_PATTERN =
  '(https|ssh|git|file|HTTPS|SSH|GIT|FILE):\\/\\/[^\\s\\-][^\\s]*|[^@\\/:\\s\\-][^@\\/:\\s]*@[^\\/:\\s]+:[^\\s]+|\\/[^\\s]*';
export const REPOSITORY_TITLE =
  'A git URL (https://, ssh://, git://, file:// or user@host:path) or an absolute path';
