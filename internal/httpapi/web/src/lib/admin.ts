// The administration pages and their tabs.
export interface AdminEntry {
  href: string;
  label: string;
  description: string;
  tokens?: boolean;
  // Only an anonymous deployment enforces bans.
  bans?: boolean;
}

export const ADMIN_ENTRIES: AdminEntry[] = [
  { href: '/admin/modules', label: 'Modules', description: 'Engine modules, their releases and discovered suggestions.' },
  { href: '/admin/godot-versions', label: 'Godot versions', description: 'The engine versions users can build.' },
  { href: '/admin/compat', label: 'Compatibility', description: 'Which module version each engine minor offers, and pins.' },
  { href: '/admin/tokens', label: 'Tokens', description: 'API tokens and their build allowances.', tokens: true },
  { href: '/admin/audit', label: 'Audit log', description: 'Who did what, and when.' },
  { href: '/admin/bans', label: 'Bans', description: 'Addresses banned after repeated strikes.', bans: true }
];

// Token administration is retired for forward-authenticated administrators; bans exist only in
// an anonymous deployment.
export function adminEntries(external: boolean, anonymous: boolean): AdminEntry[] {
  return ADMIN_ENTRIES.filter((e) => !(e.tokens && external) && !(e.bans && !anonymous));
}
