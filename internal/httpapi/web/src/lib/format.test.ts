import { describe, expect, it } from 'vitest';
import {
  durationText,
  formatDuration,
  formatRelative,
  formatSize,
  isFilterSet,
  parsePageFilter,
  removedFeatures,
  serializePageFilter,
  toBuildFilter,
  shortCommit
} from './format';

describe('formatSize', () => {
  it.each([
    [-1, ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [1024 * 1024, '1.0 MiB'],
    [5.25 * 1024 ** 3, '5.3 GiB'],
    [3 * 1024 ** 5, '3072.0 TiB']
  ])('%d bytes', (n, want) => expect(formatSize(n)).toBe(want));
});

describe('formatDuration', () => {
  const t0 = '2026-01-01T00:00:00Z';
  it.each([
    [null, null, ''],
    ['not a time', null, ''],
    [t0, '2026-01-01T00:00:05.4Z', '5s'],
    [t0, '2026-01-01T00:00:59.6Z', '1m 0s'],
    [t0, '2026-01-01T00:01:05Z', '1m 5s'],
    [t0, '2026-01-01T00:02:00Z', '2m 0s'],
    [t0, '2026-01-01T01:05:03Z', '1h 5m'],
    [t0, '2026-01-02T00:00:00Z', '24h 0m'],
    [t0, '2025-12-31T23:59:00Z', '0s']
  ])('%s to %s', (start, end, want) => expect(formatDuration(start, end)).toBe(want));

  it('runs to now without an end', () => {
    expect(formatDuration(t0, null, Date.parse(t0) + 90_000)).toBe('1m 30s');
  });
});

describe('durationText', () => {
  it.each([
    ['24h0m0s', '24 h'],
    ['23h59m0s', '23 h 59 min'],
    ['1m30s', '1 min 30 s'],
    ['59s', '59 s'],
    ['1.5s', '2 s'],
    ['', ''],
    ['24h and more', '24h and more']
  ])('%s', (text, want) => expect(durationText(text)).toBe(want));
});

describe('formatRelative', () => {
  const now = Date.parse('2026-06-01T12:00:00Z');
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  const rtf = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });
  it.each([
    [44, 'just now'],
    [50, rtf.format(-50, 'second')],
    [3599, rtf.format(-60, 'minute')],
    [7200, rtf.format(-2, 'hour')],
    [86400, rtf.format(-1, 'day')],
    [3 * 604800, rtf.format(-3, 'week')],
    [2 * 2629800, rtf.format(-2, 'month')],
    [2 * 31557600, rtf.format(-2, 'year')]
  ])('%d s ago', (s, want) => expect(formatRelative(ago(s), now)).toBe(want));

  it('is empty for a missing time', () => expect(formatRelative(undefined, now)).toBe(''));
});

describe('page filter', () => {
  it('keeps known values only and reads repeated and comma-joined lists', () => {
    const f = parsePageFilter(
      new URLSearchParams('platform=windows&status=bogus&status=failed, queued&module=a,,b&arch=mips&godot_ref=%204.3%20&scope=all')
    );
    expect(f).toEqual({ status: ['failed', 'queued'], module: ['a', 'b'], platform: 'windows', godot_ref: '4.3' });
  });

  it('keeps a version id only when it is one', () => {
    for (const bad of ['0', '-3', '4x', '']) {
      expect(parsePageFilter(new URLSearchParams(`godot_ref=4.3-stable&godot_version_id=${bad}`))).toEqual({
        status: [],
        module: [],
        godot_ref: '4.3-stable'
      });
    }
    const f = parsePageFilter(new URLSearchParams('godot_version_id=12&godot_ref=4.3-stable'));
    expect(serializePageFilter(f)).toBe('godot_ref=4.3-stable&godot_version_id=12');
    expect(toBuildFilter(f)).toEqual({ status: [], module: [], godot_ref: '4.3-stable', godot_version_id: '12' });
  });

  it('writes lists as repeated parameters in a fixed order', () => {
    const f = parsePageFilter(new URLSearchParams('scope=mine&precision=double&module=x&status=succeeded'));
    expect(serializePageFilter(f)).toBe('status=succeeded&module=x&precision=double&scope=mine');
    expect(isFilterSet(f)).toBe(true);
    expect(isFilterSet(parsePageFilter(new URLSearchParams('status=nope')))).toBe(false);
  });
});

describe('removedFeatures', () => {
  it('lists what a request turned off, in option order, then default modules', () => {
    expect(
      removedFeatures({
        options: {
          enable_3d: false,
          vulkan: true,
          module_gdscript_enabled: 'disabled',
          module_regex_enabled: 'enabled',
          module_text_server_adv_enabled: 'disabled',
          module_zip_enabled: false,
          opengl3: false,
          optimize: false
        },
        disable_default_modules: true
      })
    ).toEqual(['3D', 'GDScript', 'text_server_adv', 'OpenGL', 'Default modules']);
    expect(removedFeatures({ options: null })).toEqual([]);
  });

  it('cuts commits to twelve characters', () => {
    expect(shortCommit('0123456789abcdef')).toBe('0123456789ab');
    expect(shortCommit(undefined)).toBe('');
  });
});
