import { splitPath } from '../lib/diffView';

// A file path as text on one line: when it does not fit, the folder part
// gives way to an ellipsis and the file name stays; the tooltip holds it all.
export function PathText({ path, className = 'path' }: { path: string; className?: string }) {
  const { head, tail } = splitPath(path);
  if (head === '') {
    return (
      <span className={className} title={path}>
        {path}
      </span>
    );
  }
  return (
    <span className={`${className} path-split`} title={path}>
      <span className="path-head">{head}</span>
      <span className="path-tail">{tail}</span>
    </span>
  );
}
