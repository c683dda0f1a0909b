import { memo, useMemo, useState, type ReactElement } from 'react';
import {
  diffModel,
  foldContext,
  needsRequest,
  sideBySide,
  type DiffItem,
  type DiffLine,
} from '../lib/diffView';
import type { FileDiff } from '../lib/workstreamRecords';

const no = (n: number | null) => (n === null ? '' : String(n));
const signClass = (line: DiffLine) => (line.sign === '+' ? 'add' : line.sign === '-' ? 'del' : 'same');

const Row = memo(function Row({ line }: { line: DiffLine }) {
  return (
    <tr className={`diff-line sign-${signClass(line)}`}>
      <td className="ln">{no(line.oldNo)}</td>
      <td className="ln">{no(line.newNo)}</td>
      <td className="code">
        {line.sign} {line.text}
      </td>
    </tr>
  );
});

function Cell({ line }: { line: DiffLine | null }) {
  const cls = !line ? 'blank' : signClass(line);
  return (
    <>
      <td className="ln">{line ? no(line.sign === '+' ? line.newNo : line.oldNo ?? line.newNo) : ''}</td>
      <td className={`code sign-${cls}`}>{line?.text ?? ''}</td>
    </>
  );
}

function Fold({ lines, span, onOpen }: { lines: DiffLine[]; span: number; onOpen: () => void }) {
  const first = lines[0];
  return (
    <tr className="diff-fold">
      <td colSpan={span}>
        <button type="button" onClick={onOpen}
          aria-label={`Show ${lines.length} unchanged lines from line ${first.newNo ?? first.oldNo}`}>
          ⋯ {lines.length.toLocaleString('en')} unchanged lines
        </button>
      </td>
    </tr>
  );
}

// Unified rows, or side-by-side pairs per run of changed lines.
function rowsOf(items: DiffItem[], split: boolean, open: (at: number) => void) {
  const out: ReactElement[] = [];
  let run: DiffLine[] = [];
  const flush = () => {
    if (run.length === 0) return;
    const base = out.length;
    if (split) {
      sideBySide(run).forEach((r, i) =>
        out.push(
          <tr key={`r${base}.${i}`} className="diff-line">
            <Cell line={r.left && r.left.sign !== '+' ? r.left : null} />
            <Cell line={r.right && r.right.sign !== '-' ? r.right : null} />
          </tr>,
        ),
      );
    } else {
      run.forEach((l, i) => out.push(<Row key={`r${base}.${i}`} line={l} />));
    }
    run = [];
  };
  for (const item of items) {
    if (item.kind === 'line') {
      run.push(item.line);
      continue;
    }
    flush();
    out.push(<Fold key={`f${item.at}`} lines={item.lines} span={split ? 4 : 3} onOpen={() => open(item.at)} />);
  }
  flush();
  return out;
}

export interface DiffViewProps {
  diff: FileDiff;
  path: string;
  // A rename's earlier path: its two sides are the old and the new file.
  renamedFrom?: string;
  split: boolean;
  before: string;
  after: string;
}

// One file's two sides as a unified or a side-by-side table, with long
// unchanged stretches folded. A diff of thousands of rows is drawn only
// when asked for. Text only.
export function DiffView({ diff, path, renamedFrom, split, before, after }: DiffViewProps) {
  const model = useMemo(() => diffModel(diff.oldContent, diff.newContent), [diff]);
  const [open, setOpen] = useState<ReadonlySet<number>>(() => new Set());
  const [asked, setAsked] = useState(false);
  const items = useMemo(() => foldContext(model.lines, open), [model, open]);
  if (model.binary) return <p className="notice" data-testid="diff-binary">{path} is a binary file; it is not shown.</p>;
  if (model.additions + model.deletions === 0) {
    return (
      <p className="notice" data-testid="diff-empty">
        {renamedFrom !== undefined ? `${path}: renamed, no content change.` : `${path} has no changes in this view.`}
      </p>
    );
  }
  const counts = (
    <p className="diff-counts" aria-label={`${model.additions} lines added, ${model.deletions} removed`}>
      {renamedFrom !== undefined ? (
        <span className="new-file">Renamed · </span>
      ) : (
        diff.isNewFile && <span className="new-file">New file · </span>
      )}
      <span className="add">+{model.additions}</span> <span className="del">−{model.deletions}</span>
      {model.coarse && ' · too large to match line by line: shown as a whole removal and addition'}
    </p>
  );
  if (needsRequest(items.length) && !asked) {
    return (
      <div className="diff diff-gated" data-testid="diff-gated">
        {counts}
        <p className="hint">This diff is large; drawing it may take a moment.</p>
        <button type="button" data-testid="diff-load" onClick={() => setAsked(true)}>
          Load diff ({items.length.toLocaleString('en')} lines)
        </button>
      </div>
    );
  }
  const openFold = (at: number) => setOpen((o) => new Set(o).add(at));
  return (
    <div className="diff" data-testid="file-diff">
      {counts}
      <table className={split ? 'diff-table split' : 'diff-table'} aria-label={`Diff of ${path}`}>
        {split && (
          <thead>
            <tr>
              <th colSpan={2} scope="col">
                {before} <span className="del">−{model.deletions}</span>
              </th>
              <th colSpan={2} scope="col">
                {after} <span className="add">+{model.additions}</span>
              </th>
            </tr>
          </thead>
        )}
        <tbody>{rowsOf(items, split, openFold)}</tbody>
      </table>
    </div>
  );
}
