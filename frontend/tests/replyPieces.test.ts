import { describe, expect, it } from 'vitest';
import { ReplyAssembly } from '../src/lib/replyPieces';

// Replies as the program cuts them (split_reply, at the piece size named):
// the original text, the path to its largest array, the skeleton with that
// array emptied, and the pieces.
const cuts: Array<{ name: string; original: string; path: string; skeleton: string; pieces: string[] }> = [
  {
    name: 'the value an array (6 bytes)',
    original: '{"ok":true,"value":[1,22,333,4444]}',
    path: '["value"]',
    skeleton: '{"ok":true,"value":[]}',
    pieces: ['[1,22]', '[333]', '[4444]'],
  },
  {
    name: 'an array under a key (24 bytes)',
    original: '{"ok":true,"value":{"root":"/p","files":[{"path":"a","kind":"file"},{"path":"b/c","kind":"dir"},"d"]}}',
    path: '["value","files"]',
    skeleton: '{"ok":true,"value":{"root":"/p","files":[]}}',
    pieces: ['[{"path":"a","kind":"file"}]', '[{"path":"b/c","kind":"dir"}]', '["d"]'],
  },
  {
    name: 'an array under an index (7 bytes)',
    original: '{"ok":true,"value":[0,[10,20,30,40,50],1]}',
    path: '["value",1]',
    skeleton: '{"ok":true,"value":[0,[],1]}',
    pieces: ['[10,20]', '[30,40]', '[50]'],
  },
  {
    name: 'a key written with escapes (3 bytes)',
    original: String.raw`{"ok":true,"value":{"fi\"les":[1,2,3,4],"n":1,"fi\u0041":[]}}`,
    path: String.raw`["value","fi\"les"]`,
    skeleton: String.raw`{"ok":true,"value":{"fi\"les":[],"n":1,"fi\u0041":[]}}`,
    pieces: ['[1]', '[2]', '[3]', '[4]'],
  },
  {
    name: 'strings with brackets, commas, quotes and characters beyond ASCII (16 bytes)',
    original: String.raw`{ "ok":true, "value" : [ "[a,b]" , "{\"x\":1}",
 "\\", "]", "日本", "\ud83d\ude00" ], "note":"}" }`,
    path: '["value"]',
    skeleton: '{ "ok":true, "value" : [], "note":"}" }',
    pieces: [String.raw`["[a,b]" , "{\"x\":1}"]`, String.raw`["\\", "]", "日本"]`, String.raw`["\ud83d\ude00"]`],
  },
  {
    name: 'the root an array (1 byte)',
    original: '[1,2,3,4]',
    path: '[]',
    skeleton: '[]',
    pieces: ['[1]', '[2]', '[3]', '[4]'],
  },
  {
    name: 'a key the language gives objects already (1 byte)',
    original: '{"value":{"__proto__":[1,2],"constructor":0}}',
    path: '["value","__proto__"]',
    skeleton: '{"value":{"__proto__":[],"constructor":0}}',
    pieces: ['[1]', '[2]'],
  },
  {
    name: 'an empty array, no pieces (1 byte)',
    original: '{"value":[]}',
    path: '["value"]',
    skeleton: '{"value":[]}',
    pieces: [],
  },
];

describe('reply assembly', () => {
  it.each(cuts)('$name: the pieces give the parsed reply', ({ original, path, skeleton, pieces }) => {
    const assembly = new ReplyAssembly(path, skeleton);
    for (const piece of pieces) assembly.add(piece);
    expect(assembly.done()).toEqual(JSON.parse(original));
  });

  it('takes a piece of 200,000 elements', () => {
    const count = 200_000;
    const piece = '[' + Array.from({ length: count }, (_, i) => `{"path":"src/f${i}.ts"}`).join(',') + ']';
    const assembly = new ReplyAssembly('["value","files"]', '{"ok":true,"value":{"files":[{"path":"first"}]}}');
    assembly.add(piece);
    const files = (assembly.done() as { value: { files: Array<{ path: string }> } }).value.files;
    expect(files.length).toBe(count + 1);
    expect(files[0].path).toBe('first');
    expect(files[count].path).toBe(`src/f${count - 1}.ts`);
  });

  it.each([
    { path: '["value"]', skeleton: '{"value":"text"}', error: 'does not lead to an array' },
    { path: '["value","files"]', skeleton: '{"value":{"names":[]}}', error: 'does not lead into the reply' },
    { path: '["value",2]', skeleton: '{"value":[[],[]]}', error: 'does not lead into the reply' },
    { path: '["value","0"]', skeleton: '{"value":[[]]}', error: 'does not lead into the reply' },
    { path: '["value",0]', skeleton: '{"value":{"0":[]}}', error: 'does not lead into the reply' },
    { path: '["toString"]', skeleton: '{}', error: 'does not lead into the reply' },
    { path: '"value"', skeleton: '{"value":[]}', error: 'is not a list of steps' },
  ])('refuses the path $path in $skeleton', ({ path, skeleton, error }) => {
    expect(() => new ReplyAssembly(path, skeleton)).toThrow(error);
  });

  it('refuses a piece that is not an array', () => {
    const assembly = new ReplyAssembly('["value"]', '{"value":[]}');
    expect(() => assembly.add('{"a":1}')).toThrow('a piece is not an array');
    expect(() => assembly.add('[1,')).toThrow(SyntaxError);
  });
});
