// Shapes of the module administration answers.
export interface AdminModule {
  id: number;
  name: string;
  endpoint: string;
  path?: string;
  description?: string;
  donation_url?: string;
  dest_path: string;
  created_at: string;
  updated_at: string;
}

export interface AdminRelease {
  id: number;
  version: string;
  ref: string;
  min_godot_major: number | null;
  min_godot_minor: number | null;
  max_godot_major: number | null;
  max_godot_minor: number | null;
  platforms: string[] | null;
  arches: string[] | null;
  runtimes: string[] | null;
  sv_valid: boolean | null;
  requires?: string[];
  created_at: string;
}

export interface Suggestion {
  id: number;
  version: string;
  min_godot?: string;
  max_godot?: string;
  source: string;
  confidence: string;
  location?: string;
  excerpt?: string;
  found_at: string;
}

export interface ImportItem {
  version: string;
  ref?: string;
  kind?: string;
  min_godot?: string;
  max_godot?: string;
  source?: string;
  reason?: string;
}

export interface ImportResult {
  dry_run: boolean;
  created: ImportItem[];
  needs_review: ImportItem[];
  skipped: ImportItem[];
  message?: string;
  notes?: string[];
  suggested_path?: string;
}

// A release posted again with a new minimum and everything else as stored.
export function releaseBody(r: AdminRelease, minMajor: number, minMinor: number): Record<string, unknown> {
  const body: Record<string, unknown> = {
    version: r.version,
    ref: r.ref,
    min_godot_major: minMajor,
    min_godot_minor: minMinor
  };
  if (r.max_godot_major !== null && r.max_godot_major !== undefined) body.max_godot_major = r.max_godot_major;
  if (r.max_godot_minor !== null && r.max_godot_minor !== undefined) body.max_godot_minor = r.max_godot_minor;
  if (r.platforms) body.platforms = r.platforms;
  if (r.arches) body.arches = r.arches;
  if (r.runtimes) body.runtimes = r.runtimes;
  if (r.requires && r.requires.length > 0) body.requires = r.requires;
  return body;
}
