import { splitPath } from '../lib/diffView';

// A path's text: one text node when it has no folder, else the folder part
// (which gives way to an ellipsis when it does not fit) and the file name.
export function PathParts({ path }: { path: string }) {
  const { head, tail } = splitPath(path);
  if (head === '') return <>{path}</>;
  return (
    <>
      <span className="path-head">{head}</span>
      <span className="path-tail">{tail}</span>
    </>
  );
}

// A rename, "old → new": each name gives way on its own (its folder part
// first), so neither is cut to a letter or two for the other.
export function RenameParts({ from, to }: { from: string; to: string }) {
  const side = (path: string) =>
    splitPath(path).head === '' ? (
      <span className="rename-side rename-name">{path}</span>
    ) : (
      <span className="rename-side path-split">
        <PathParts path={path} />
      </span>
    );
  return (
    <>
      {side(from)}
      {/* Narrow spaces: the names keep the room. */}
      <span className="rename-arrow" aria-hidden="true">
        {'\u202f→\u202f'}
      </span>
      {side(to)}
    </>
  );
}

// A file path as text on one line, elided in the middle when it does not
// fit; the tooltip holds it all (or `title`, a fuller form of it).
export function PathText({ path, className = 'path', title }: { path: string; className?: string; title?: string }) {
  const split = splitPath(path).head !== '';
  return (
    <span className={split ? `${className} path-split` : className} title={title ?? path}>
      <PathParts path={path} />
    </span>
  );
}
