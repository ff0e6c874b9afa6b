import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import { AdminAction, AdminList } from './adminaction.svelte';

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
