// The engine versions by ref, for naming a build's engine and filtering builds by it; shared
// between pages for a while (cachedVersions); failures ignored.
import { cachedVersions, type GodotVersion } from './api';

// Each ref once, as the first version that records it. Builds are filtered and named by ref, and
// an anonymous deployment lists every version, also several of one ref from different
// repositories.
export function onePerRef(versions: GodotVersion[]): GodotVersion[] {
  const seen = new Set<string>();
  return versions.filter((v) => {
    if (seen.has(v.ref)) return false;
    seen.add(v.ref);
    return true;
  });
}

export async function loadVersionNames(): Promise<{ list: GodotVersion[]; names: Map<string, string> }> {
  try {
    const { versions } = await cachedVersions();
    const list = onePerRef(versions ?? []);
    return { list, names: new Map(list.map((v) => [v.ref, v.name])) };
  } catch {
    return { list: [], names: new Map() };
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
