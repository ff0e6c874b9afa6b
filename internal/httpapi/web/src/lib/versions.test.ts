import { describe, expect, it } from 'vitest';
import { onePerRef } from './versions';

describe('onePerRef', () => {
  it('keeps the first version of each ref, in order', () => {
    const fork = { id: 3, name: '4.3 fork', ref: '4.3-stable' };
    const stable = { id: 1, name: '4.3 stable', ref: '4.3-stable' };
    const older = { id: 2, name: '4.2 stable', ref: '4.2-stable' };
    expect(onePerRef([fork, stable, older])).toEqual([fork, older]);
  });
});
