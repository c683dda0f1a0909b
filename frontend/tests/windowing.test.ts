import { describe, expect, it } from 'vitest';
import { rowWindow, scrollToShow, stepIndex } from '../src/lib/windowing';

describe('row window', () => {
  // scrollTop, viewport, rowHeight, count, overscan -> start, end, offset, total
  it.each([
    ['top of a long list', 0, 300, 30, 10_000, 5, [0, 15, 0, 300_000]],
    ['middle, margins on both sides', 3000, 300, 30, 10_000, 5, [95, 115, 2850, 300_000]],
    ['a row cut at the top is drawn', 3015, 300, 30, 10_000, 5, [95, 116, 2850, 300_000]],
    ['the last rows', 299_700, 300, 30, 10_000, 5, [9985, 10_000, 299_550, 300_000]],
    ['scrolled past the end of a list that shrank', 299_700, 300, 30, 50, 5, [35, 50, 1050, 1500]],
    ['list shorter than the viewport', 0, 300, 30, 4, 5, [0, 4, 0, 120]],
    ['empty list', 120, 300, 30, 0, 5, [0, 0, 0, 0]],
    ['negative scroll (elastic scrolling)', -40, 300, 30, 100, 2, [0, 12, 0, 3000]],
    ['no viewport height yet', 0, 0, 30, 100, 2, [0, 3, 0, 3000]],
  ])('%s', (_name, scrollTop, viewport, rowHeight, count, overscan, expected) => {
    const w = rowWindow(scrollTop, viewport, rowHeight, count, overscan);
    expect([w.start, w.end, w.offset, w.total]).toEqual(expected);
  });

  it('draws a bounded number of rows wherever a 10,000-row list is scrolled', () => {
    for (let top = 0; top <= 10_000 * 26; top += 7919) {
      const w = rowWindow(top, 320, 26, 10_000);
      expect(w.end - w.start).toBeLessThanOrEqual(Math.ceil(320 / 26) + 1 + 16);
      // The rows in view are always among those drawn.
      const first = Math.floor(Math.min(top, 10_000 * 26 - 320) / 26);
      expect(w.start).toBeLessThanOrEqual(first);
      expect(w.end).toBeGreaterThanOrEqual(Math.min(first + Math.ceil(320 / 26), 10_000));
    }
  });
});

describe('scrolling a row into view', () => {
  it.each([
    ['already in view', 5, 100, 200, 20, null],
    ['above the view', 2, 100, 200, 20, 40],
    ['below the view', 20, 100, 200, 20, 220],
    ['partly below', 15, 110, 200, 20, 120],
    ['the first row', 0, 20, 200, 20, 0],
  ])('%s', (_name, index, top, viewport, row, expected) => {
    expect(scrollToShow(index, top, viewport, row)).toBe(expected);
  });
});

describe('keyboard steps', () => {
  it.each([
    ['ArrowDown', 3, 10, 4, 4],
    ['ArrowDown at the end stays', 9, 10, 4, 9],
    ['ArrowUp at the top stays', 0, 10, 4, 0],
    ['PageDown', 2, 10, 4, 6],
    ['PageDown past the end', 8, 10, 4, 9],
    ['PageUp', 7, 10, 4, 3],
    ['Home', 7, 10, 4, 0],
    ['End', 1, 10_000, 4, 9999],
    ['Enter is not a step', 1, 10, 4, null],
  ])('%s', (name, index, count, page, expected) => {
    expect(stepIndex(name.split(' ')[0], index, count, page)).toBe(expected);
  });

  it('an empty list has nowhere to go', () => {
    expect(stepIndex('ArrowDown', 0, 0, 4)).toBeNull();
  });
});
