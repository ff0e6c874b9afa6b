// The engine versions by ref, for naming a build's engine; shared between pages for a
// while (cachedVersions); failures ignored.
import { cachedVersions, type GodotVersion } from './api';

export async function loadVersionNames(): Promise<{ list: GodotVersion[]; names: Map<string, string> }> {
  try {
    const { versions } = await cachedVersions();
    const list = versions ?? [];
    return { list, names: new Map(list.map((v) => [v.ref, v.name])) };
  } catch {
    return { list: [], names: new Map() };
  }
}
