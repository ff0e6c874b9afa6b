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
