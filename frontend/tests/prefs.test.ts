import { describe, expect, it } from 'vitest';
import { resolveTyped } from '../src/lib/paths';
import { fitPanes, nextZoom, PANE_LIMITS, RECENT_MAX, withRecent, ZOOM_STEPS } from '../src/lib/prefs';

describe('page zoom', () => {
  it('steps up and down through the steps and stops at the ends; 0 resets', () => {
    expect(nextZoom(1, 1)).toBe(1.1);
    expect(nextZoom(1, -1)).toBe(0.9);
    expect(nextZoom(1.1, -1)).toBe(1);
    expect(nextZoom(1.6, 0)).toBe(1);
    // A value between two steps goes to the nearest step in that direction.
    expect(nextZoom(1.2, 1)).toBe(1.25);
    expect(nextZoom(1.2, -1)).toBe(1.1);
    const top = ZOOM_STEPS[ZOOM_STEPS.length - 1];
    expect(nextZoom(top, 1)).toBe(top);
    expect(nextZoom(ZOOM_STEPS[0], -1)).toBe(ZOOM_STEPS[0]);
  });
});

describe('pane widths', () => {
  const total = (w: number, p: { sidebar: number; review: number }) => w - p.sidebar - p.review - 12;
  it.each([
    // window width, stored widths, expected
    [1366, { sidebar: 240, review: 420 }, { sidebar: 240, review: 420 }],
    [1000, { sidebar: 240, review: 420 }, { sidebar: 240, review: 308 }],
    [1000, { sidebar: 420, review: 900 }, { sidebar: 288, review: 260 }],
    [2560, { sidebar: 50, review: 5000 }, { sidebar: 180, review: 900 }],
    [1366, { sidebar: 300, review: 700 }, { sidebar: 300, review: 614 }],
  ])('at %i px, %o fits as %o', (width, stored, expected) => {
    const got = fitPanes(stored, width);
    expect(got).toEqual(expected);
    expect(total(width, got)).toBeGreaterThanOrEqual(PANE_LIMITS.main);
  });

  it('a window narrower than all minimums keeps each pane at its minimum', () => {
    expect(fitPanes({ sidebar: 300, review: 400 }, 600)).toEqual({ sidebar: PANE_LIMITS.sidebar[0], review: PANE_LIMITS.review[0] });
  });
});

describe('recent folders', () => {
  it('puts the newest first, once, and keeps at most the limit', () => {
    let list: string[] = [];
    for (let i = 0; i < RECENT_MAX + 3; i++) list = withRecent(list, `/f${i}`);
    expect(list).toHaveLength(RECENT_MAX);
    expect(list[0]).toBe(`/f${RECENT_MAX + 2}`);
    list = withRecent(list, '/f5');
    expect(list[0]).toBe('/f5');
    expect(list.filter((p) => p === '/f5')).toHaveLength(1);
  });
});

describe('typed folders', () => {
  const HOME = '/home/ana';
  it.each([
    ['~', HOME, { ok: true, path: '/home/ana' }],
    ['~/', HOME, { ok: true, path: '/home/ana' }],
    ['  ~/code/app/  ', HOME, { ok: true, path: '/home/ana/code/app' }],
    ['~/my proj', '/home/ana/', { ok: true, path: '/home/ana/my proj' }],
    ['/srv/repo//', HOME, { ok: true, path: '/srv/repo' }],
    ['/', HOME, { ok: true, path: '/' }],
  ])('%j with home %s reads as %o', (typed, home, expected) => {
    expect(resolveTyped(typed, home)).toEqual(expected);
  });

  it.each([
    ['', 'Choose or type a folder first.'],
    ['code/app', 'Type the full path of the folder, starting with / or ~.'],
    ['~bob/app', 'Only your own home folder can be written as ~: type the full path instead of ~bob/app.'],
  ])('%j is refused: %s', (typed, message) => {
    expect(resolveTyped(typed, HOME)).toEqual({ ok: false, message });
  });

  it('a ~ path without a known home folder is refused, not guessed', () => {
    expect(resolveTyped('~/x', null)).toEqual({
      ok: false,
      message: 'The home folder is not known, so ~/x cannot be found. Type the full path.',
    });
  });
});
