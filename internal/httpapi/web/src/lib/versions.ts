// The engine versions by ref, for naming a build's engine; loaded once per page, failures ignored.
import { api, type GodotVersion } from './api';

export async function loadVersionNames(): Promise<{ list: GodotVersion[]; names: Map<string, string> }> {
  try {
    const { versions } = await api.listVersions();
    const list = versions ?? [];
    return { list, names: new Map(list.map((v) => [v.ref, v.name])) };
  } catch {
    return { list: [], names: new Map() };
  }
}
