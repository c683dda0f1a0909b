// What the bridge can carry to the core: JSON data. WebKit's serialisation
// of a post does not say no to the rest: a function never settles the post,
// a BigInt loses its key, undefined in an array or a Map turns into
// something else, a cycle or very deep nesting brings the web process down.
// Such arguments are refused before they are posted.

export const MAX_NESTING = 512;

type Frame = { value: unknown; path: string; depth: number } | { leave: object };

const describe = (value: unknown): string | null => {
  switch (typeof value) {
    case 'function':
      return 'a function';
    case 'bigint':
      return 'a BigInt';
    case 'symbol':
      return 'a symbol';
    case 'number':
      return Number.isFinite(value) ? null : `the number ${String(value)}`;
    case 'object': {
      if (value === null || Array.isArray(value)) return null;
      const proto = Object.getPrototypeOf(value);
      if (proto === Object.prototype || proto === null) return null;
      return `an object of class ${(proto?.constructor?.name as string | undefined) || 'unknown'}`;
    }
    default:
      return null;
  }
};

// Why `value` cannot be sent, or null when it can. Walks without recursion,
// so a deep value cannot overflow the page's own stack either.
export function uncarriable(value: unknown, root = 'args', maxNesting = MAX_NESTING): string | null {
  const ancestors = new Set<object>();
  const stack: Frame[] = [{ value, path: root, depth: 0 }];
  while (stack.length > 0) {
    const frame = stack.pop()!;
    if ('leave' in frame) {
      ancestors.delete(frame.leave);
      continue;
    }
    const { value: v, path, depth } = frame;
    const what = describe(v);
    if (what) return `${what} at ${path} cannot be sent`;
    if (typeof v !== 'object' || v === null) continue;
    if (ancestors.has(v)) return `a cycle at ${path} cannot be sent`;
    if (depth >= maxNesting) return `nesting deeper than ${maxNesting} levels at ${path} cannot be sent`;
    ancestors.add(v);
    stack.push({ leave: v });
    if (Array.isArray(v)) {
      for (let i = v.length - 1; i >= 0; i--) {
        if (v[i] === undefined) return `undefined at ${path}[${i}] cannot be sent`;
        stack.push({ value: v[i], path: `${path}[${i}]`, depth: depth + 1 });
      }
    } else {
      // An undefined member is left out, as JSON leaves it out.
      const entries = Object.entries(v).filter(([, member]) => member !== undefined);
      for (let i = entries.length - 1; i >= 0; i--) {
        const [key, member] = entries[i];
        stack.push({ value: member, path: `${path}.${key}`, depth: depth + 1 });
      }
    }
  }
  return null;
}
