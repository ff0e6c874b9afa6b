// The engine versions as the build lists' "Godot version" filter offers them, shared between pages
// for a while (cachedVersions); failures ignored.
import { cachedVersions, type GodotVersion } from './api';

// One choice of the "Godot version" filter: the builds list filters by ref, so each ref is
// offered once.
export interface RefChoice {
  ref: string;
  label: string;
}

// Each ref once, in list order, labelled by the name of its version, or by the ref itself when
// several versions record it (an anonymous deployment lists every version, also several of one ref
// from different repositories): the filter then holds the builds of all of them, and naming one
// would pass the others' builds off as its own.
export function refChoices(versions: readonly GodotVersion[]): RefChoice[] {
  const names = new Map<string, string[]>();
  for (const v of versions) names.set(v.ref, [...(names.get(v.ref) ?? []), v.name]);
  return [...names].map(([ref, of]) => ({ ref, label: of.length === 1 ? of[0] : ref }));
}

export async function loadRefChoices(): Promise<RefChoice[]> {
  try {
    const { versions } = await cachedVersions();
    return refChoices(versions ?? []);
  } catch {
    return [];
  }
}

// The version the build form selects when it opens without a draft or a link that names one:
// the first flagged "Preselected" (`flagged`, the public list's `default` by default), else the
// first listed, which is the newest (lists come by major and minor descending). The form and the
// engine versions page both ask this function, so the page's word on what the form preselects
// holds.
export function preselectedVersion<T>(
  versions: readonly T[],
  flagged: (v: T) => boolean = (v) => (v as { default?: boolean }).default === true
): T | undefined {
  return versions.find(flagged) ?? versions[0];
}

// The versions a token deployment's build form offers, from the administrators' list: each ref
// once, as the version a request naming that ref builds (the one of the lowest id), flagged
// "Preselected" when any version of that ref is; the server lists its public versions the same
// way. An anonymous deployment's form offers every version.
export function versionsBuiltPerRef<T extends { id: number; ref: string; is_default: boolean }>(
  versions: readonly T[]
): T[] {
  const built = new Map<string, T>();
  const flagged = new Set<string>();
  for (const v of versions) {
    const kept = built.get(v.ref);
    if (kept === undefined || v.id < kept.id) built.set(v.ref, v);
    if (v.is_default) flagged.add(v.ref);
  }
  return versions
    .filter((v) => built.get(v.ref) === v)
    .map((v) => (flagged.has(v.ref) && !v.is_default ? { ...v, is_default: true } : v));
}

// `text` with the user information of every "scheme://user[:password]@host" URL in it replaced
// by "xxxxx" ("https://xxxxx@host/repo.git"), the way the server writes repositories into its
// answers and logs. The authority of a URL ends at "/", "?", "#", a quote, a blank or an angle
// bracket; the last "@" before that ends the user information. Text without such a URL comes
// back unchanged.
export function maskCredentials(text: string): string {
  return text.replace(/:\/\/([^/?#'"\s<>]*)/g, (whole, authority: string) => {
    const at = authority.lastIndexOf('@');
    return at < 0 ? whole : '://xxxxx' + authority.slice(at);
  });
}
