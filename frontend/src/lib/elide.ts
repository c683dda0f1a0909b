// At most `max` characters (not UTF-16 units), the middle replaced by one
// ellipsis. Paths in lists keep the larger share at the end (the file
// name); elsewhere both halves get about the same.
export function elide(text: string, max: number, endHeavy = false): string {
  const chars = [...text];
  if (chars.length <= max) return text;
  if (max <= 1) return '…';
  const keep = max - 1;
  const front = endHeavy ? Math.floor(keep / 3) : Math.ceil(keep / 2);
  return `${chars.slice(0, front).join('')}…${chars.slice(chars.length - (keep - front)).join('')}`;
}
