import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { contrastRatio, cssVariables } from '../src/lib/contrast';

const read = (rel: string) => readFileSync(new URL(rel, import.meta.url), 'utf8');
const styles = read('../src/styles.css');
const SHEETS: Record<string, string> = { 'styles.css': styles, 'layout.css': read('../src/layout/layout.css') };
const vars = cssVariables(styles);
const BACKGROUNDS = ['--bg', '--bg-raised', '--bg-selected'];

describe('theme contrast', () => {
  it('computes the ratios the guidelines give', () => {
    expect(contrastRatio('#000', '#fff')).toBeCloseTo(21, 5);
    expect(contrastRatio('#777777', '#ffffff')).toBeCloseTo(4.48, 2);
    expect(contrastRatio('#fff', '#fff')).toBe(1);
  });

  // The faint borders a trial measured at 1.2–1.3:1 would fail here.
  it('text at 4.5:1 and interface borders and focus rings at 3:1 on every background', () => {
    const cases: Array<[string, number]> = [
      ['--text', 4.5],
      ['--text-dim', 4.5],
      ['--accent', 4.5],
      ['--danger', 4.5],
      ['--ok', 4.5],
      ['--warn', 4.5],
      ['--border', 3],
      ['--focus', 3],
    ];
    const failures: string[] = [];
    for (const [name, least] of cases) {
      for (const bg of BACKGROUNDS) {
        expect(vars[name], name).toBeDefined();
        const ratio = contrastRatio(vars[name], vars[bg]);
        if (ratio < least) failures.push(`${name} on ${bg}: ${ratio.toFixed(2)}:1, needs ${least}:1`);
      }
    }
    expect(failures).toEqual([]);
  });

  it('borders written as literal colours in the frame’s sheets also reach 3:1', () => {
    const failures: string[] = [];
    for (const [file, text] of Object.entries(SHEETS)) {
      for (const m of text.matchAll(/border[\w-]*:\s*\d+px\s+\w+\s+(#[0-9a-f]{3,6})\b/gi)) {
        for (const bg of BACKGROUNDS) {
          const ratio = contrastRatio(m[1], vars[bg]);
          if (ratio < 3) failures.push(`${file}: ${m[0]} on ${bg} is ${ratio.toFixed(2)}:1`);
        }
      }
    }
    expect(failures).toEqual([]);
  });

  it('every focused control gets a ring in the focus colour', () => {
    expect(styles).toMatch(/:focus-visible\s*\{\s*outline:\s*2px solid var\(--focus\)/);
  });

  it('no text in the frame’s sheets is set below 12 px', () => {
    const small: string[] = [];
    for (const [file, text] of Object.entries(SHEETS)) {
      for (const m of text.matchAll(/font-size:\s*(\d+(?:\.\d+)?)px/g)) if (Number(m[1]) < 12) small.push(`${file}: ${m[0]}`);
    }
    expect(small).toEqual([]);
  });
});
