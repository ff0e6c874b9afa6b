import { describe, expect, it, vi } from 'vitest';
import { ApiError } from './api';
import { AdminAction, AdminList, Discovery } from './adminaction.svelte';

describe('AdminList', () => {
  it('reads its field, and a failed read shows in the banner once the list counts as loaded', async () => {
    const action = new AdminAction();
    let answer: () => Promise<unknown> = async () => ({ items: ['a', 'b'] });
    const list = new AdminList<string>(action, () => answer(), 'items');
    expect(list.loaded).toBe(false);
    await list.load();
    expect([list.items, list.loaded, action.error]).toEqual([['a', 'b'], true, '']);

    answer = async () => {
      throw new ApiError(500, 'database down');
    };
    await list.load();
    expect([list.items, action.error]).toEqual([['a', 'b'], 'database down']);

    answer = async () => ({});
    await list.load();
    expect([list.items, action.error]).toEqual([[], '']);
  });

  it('reads the list again after a change that succeeded, never after one that failed', async () => {
    const action = new AdminAction();
    let reads = 0;
    const list = new AdminList<number>(action, async () => ({ n: [++reads] }), 'n');
    await list.load();

    expect(await list.change(async () => {})).toBe(true);
    expect([list.items, action.busy]).toEqual([[2], false]);

    expect(await list.change(() => Promise.reject(new ApiError(409, 'still pinned')))).toBe(false);
    expect([list.items, action.depError, action.error]).toEqual([[2], 'still pinned', '']);
  });
});

describe('Discovery', () => {
  it('keeps the preview until the import replaces it with its report, and reloads only after an import', async () => {
    const action = new AdminAction();
    const asked: boolean[] = [];
    let reloads = 0;
    let fail = false;
    const d = new Discovery<{ created: string[] }>(
      action,
      async (dry) => {
        asked.push(dry);
        if (fail) throw new ApiError(502, 'remote unreachable');
        return { created: [dry ? 'would' : 'did'] };
      },
      async () => void reloads++
    );
    const settled = () => vi.waitFor(() => expect(action.busy).toBe(false));

    d.run(true);
    await settled();
    expect([d.preview, d.result, reloads]).toEqual([{ created: ['would'] }, null, 0]);

    fail = true;
    d.run(false);
    await settled();
    expect([d.preview, d.result, reloads, action.error]).toEqual([{ created: ['would'] }, null, 0, 'remote unreachable']);

    fail = false;
    d.run(false);
    await settled();
    expect([d.preview, d.result, reloads, asked]).toEqual([null, { created: ['did'] }, 1, [true, false, false]]);
  });
});
