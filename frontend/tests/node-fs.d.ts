// The one Node function the style-sheet tests read files with (the project
// has no Node type package).
declare module 'node:fs' {
  export function readFileSync(path: string | URL, encoding: 'utf8'): string;
}
