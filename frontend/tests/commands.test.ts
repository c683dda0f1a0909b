import { describe, expect, it } from 'vitest';
import { commands } from '../src/lib/commands';
import golden from '../../tests/program/golden_command_names.txt?raw';

describe('command map', () => {
  it('names only commands of the core table or plugin commands', () => {
    const table = new Set(golden.split('\n').map((line) => line.trim()).filter(Boolean));
    const unknown = Object.keys(commands).filter((name) => !name.startsWith('plugin:') && !table.has(name));
    expect(unknown).toEqual([]);
    const plugin = Object.keys(commands).filter((name) => name.startsWith('plugin:'));
    expect(plugin.filter((name) => !/^plugin:(app|event|sql|vault|store|dialog|opener|notification|os|path|window|process|updater)\|[a-z_]+$/.test(name))).toEqual([]);
  });
});
