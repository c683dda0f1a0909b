import { describe, expect, it } from 'vitest';
import { createKeyMap, DOUBLE_ESCAPE_MS, type KeyAction, type KeyLike } from '../src/lib/terminalKeys';

const key = (k: string, mods: Partial<KeyLike> = {}, timeStamp = 0): KeyLike => ({
  type: 'keydown',
  key: k,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  timeStamp,
  ...mods,
});
const ctrlShift = { ctrlKey: true, shiftKey: true };

describe('terminal keys', () => {
  const cases: Array<[string, KeyLike, KeyAction]> = [
    ['Ctrl+Shift+C copies', key('C', ctrlShift), 'copy'],
    ['Ctrl+Shift+V pastes', key('V', ctrlShift), 'paste'],
    ['Ctrl+Shift+F searches', key('F', ctrlShift), 'search'],
    ['Ctrl+Shift+Tab leaves', key('Tab', ctrlShift), 'leave'],
    ['Ctrl+Shift+Tab as GTK gives it (no key name) leaves', key('Unidentified', { ...ctrlShift, code: 'Tab' }), 'leave'],
    ['Ctrl+Shift+C on another layout copies', key('С', { ...ctrlShift, code: 'KeyC' }), 'copy'],
    ['Ctrl+C is the program interrupt', key('c', { ctrlKey: true }), 'program'],
    ['Ctrl+V is the program’s (literal next)', key('v', { ctrlKey: true }), 'program'],
    ['Ctrl+Alt+Shift+C is the program’s', key('C', { ...ctrlShift, altKey: true }), 'program'],
    ['Ctrl+= zooms the page', key('=', { ctrlKey: true }), 'page'],
    ['Ctrl+- zooms the page', key('-', { ctrlKey: true }), 'page'],
    ['Ctrl+0 resets the zoom', key('0', { ctrlKey: true }), 'page'],
    ['the keyup of Ctrl+Shift+C stays out of the program', { ...key('C', ctrlShift), type: 'keyup' }, 'copy'],
    ['a plain letter is the program’s', key('a'), 'program'],
    ['one Escape is the program’s', key('Escape'), 'program'],
  ];
  it.each(cases)('%s', (_, event, action) => {
    expect(createKeyMap()(event)).toBe(action);
  });

  // Each sequence of [key, time] and what the last key does.
  const escapes: Array<[string, Array<[string, number]>, KeyAction]> = [
    ['two Escapes in quick succession leave', [['Escape', 0], ['Escape', 200]], 'leave'],
    ['two Escapes far apart stay the program’s', [['Escape', 0], ['Escape', DOUBLE_ESCAPE_MS + 1]], 'program'],
    ['a key between two Escapes keeps both for the program', [['Escape', 0], ['j', 50], ['Escape', 100]], 'program'],
    ['a third Escape after leaving starts over', [['Escape', 0], ['Escape', 100], ['Escape', 200]], 'program'],
    ['a Shift press between the Escapes does not count', [['Escape', 0], ['Shift', 50], ['Escape', 100]], 'leave'],
  ];
  it.each(escapes)('%s', (_, sequence, last) => {
    const map = createKeyMap();
    const actions = sequence.map(([k, t]) => map(key(k, {}, t)));
    expect(actions[actions.length - 1]).toBe(last);
  });
});
