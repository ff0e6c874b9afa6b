// The engine versions as the build lists' "Godot version" filter offers them, shared between pages
// for a while (cachedVersions); failures ignored.
import { cachedVersions, type GodotVersion } from './api';

// One choice of the "Godot version" filter: a ref, or one version of a ref that several versions
// record (the builds list filters by ref and by the version a build was built from). `key` tells
// the choices apart in the select.
export interface RefChoice {
  key: string;
  ref: string;
  version_id?: number;
  label: string;
}

// The select's key of a choice, from the filter's ref and version id.
export function choiceKey(ref: string, versionID?: number | string): string {
  return versionID === undefined || versionID === '' ? ref : `${ref}#${versionID}`;
}

// Each ref once, in list order, labelled by the name of its version. A ref that several versions
// record (an anonymous deployment lists every version, also several of one ref from different
// repositories) is offered by the ref itself, holding the builds of all of them, followed by each
// of its versions by name, holding only the builds made from that version: naming the ref after
// one of them would pass the others' builds off as its own.
export function refChoices(versions: readonly GodotVersion[]): RefChoice[] {
  const byRef = new Map<string, GodotVersion[]>();
  for (const v of versions) byRef.set(v.ref, [...(byRef.get(v.ref) ?? []), v]);
  const out: RefChoice[] = [];
  for (const [ref, of] of byRef) {
    if (of.length === 1) {
      out.push({ key: ref, ref, label: of[0].name });
      continue;
    }
    out.push({ key: ref, ref, label: `${ref}, every version` });
    for (const v of of) {
      if (v.id !== undefined && v.id !== null) {
        out.push({ key: choiceKey(ref, v.id), ref, version_id: v.id, label: v.name });
      }
    }
  }
  return out;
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

// The administrators' list of engine versions, as the versions page reads it.
export interface AdminVersion {
  id: number;
  name: string;
  ref: string;
  repo?: string;
  is_default: boolean;
}

// The version the build form preselects, from the administrators' list: a token deployment's
// form offers each ref once (versionsBuiltPerRef), so a flagged version that shares an older
// version's ref is offered, and preselected, as that older version; an anonymous deployment's
// form offers every version.
export function formPreselection<T extends AdminVersion>(versions: readonly T[], anonymous: boolean): T | undefined {
  return preselectedVersion(anonymous ? versions : versionsBuiltPerRef(versions), (v) => v.is_default);
}

// The version that builds `v`'s ref once `v` is deleted, when that changes anything: in a token
// deployment a request names a ref, which the version of the lowest id with that ref builds, so
// deleting that version hands the ref to the next one of its ref (often another repository). An
// anonymous deployment names versions by id. Undefined when nothing else builds in its place.
export function successorOnDelete<T extends AdminVersion>(
  versions: readonly T[],
  v: T,
  anonymous: boolean
): T | undefined {
  if (anonymous) return undefined;
  const sameRef = versions.filter((x) => x.ref === v.ref);
  if (sameRef.some((x) => x.id < v.id)) return undefined;
  let next: T | undefined;
  for (const x of sameRef) if (x.id !== v.id && (next === undefined || x.id < next.id)) next = x;
  return next;
}

// The masked user information of a repository ("https://xxxxx@host/..."): it stands for
// credentials the server keeps and never shows.
export const CREDENTIAL_MASK = 'xxxxx';
export const MASKED_REPOSITORY_TEXT = `The repository still holds the masked credentials “${CREDENTIAL_MASK}”: retype the credentials, or clear them.`;

// "://" and the authority of a URL after it, which ends at "/", "?", "#", a quote, a blank or an
// angle bracket.
const AUTHORITY = /:\/\/([^/?#'"\s<>]*)/g;

// Whether a URL in `text` carries the credential mask as its whole user information.
function holdsMask(text: string): boolean {
  for (const m of text.matchAll(AUTHORITY)) {
    const authority = m[1];
    const at = authority.lastIndexOf('@');
    if (at >= 0 && authority.slice(0, at) === CREDENTIAL_MASK) return true;
  }
  return false;
}

// The repository a save of the versions form sends, from the field's text `typed` and, while a
// version is edited, its stored repository `stored` (the field showed it masked). An unchanged
// field keeps the stored repository with its credentials. A changed one is sent as typed: stored
// credentials are never carried over to another URL, which may name another host, so a changed
// field that still holds the mask is refused with `error` before anything is sent (sent as it
// is, the mask would be stored as the user name and the password dropped).
export function repositoryToSave(typed: string, stored?: string): { repo: string } | { error: string } {
  const text = typed.trim();
  if (stored !== undefined && text === maskCredentials(stored).trim()) return { repo: stored };
  if (holdsMask(text)) return { error: MASKED_REPOSITORY_TEXT };
  return { repo: text };
}

// `text` with the user information of every "scheme://user[:password]@host" URL in it replaced
// by "xxxxx" ("https://xxxxx@host/repo.git"), the way the server writes repositories into its
// answers and logs. The authority of a URL ends at "/", "?", "#", a quote, a blank or an angle
// bracket; the last "@" before that ends the user information. Text without such a URL comes
// back unchanged.
export function maskCredentials(text: string): string {
  return text.replace(AUTHORITY, (whole, authority: string) => {
    const at = authority.lastIndexOf('@');
    return at < 0 ? whole : '://' + CREDENTIAL_MASK + authority.slice(at);
  });
}
