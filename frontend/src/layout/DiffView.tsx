import { useMemo } from 'react';
import { diffModel, sideBySide, type DiffLine } from '../lib/diffView';
import type { FileDiff } from '../lib/workstreamRecords';

const no = (n: number | null) => (n === null ? '' : String(n));

function Row({ line }: { line: DiffLine }) {
  return (
    <tr className={`diff-line sign-${line.sign === '+' ? 'add' : line.sign === '-' ? 'del' : 'same'}`}>
      <td className="ln">{no(line.oldNo)}</td>
      <td className="ln">{no(line.newNo)}</td>
      <td className="code">
        {line.sign} {line.text}
      </td>
    </tr>
  );
}

function Cell({ line }: { line: DiffLine | null }) {
  const cls = !line ? 'blank' : line.sign === '+' ? 'add' : line.sign === '-' ? 'del' : 'same';
  return (
    <>
      <td className="ln">{line ? no(line.sign === '+' ? line.newNo : line.oldNo ?? line.newNo) : ''}</td>
      <td className={`code sign-${cls}`}>{line?.text ?? ''}</td>
    </>
  );
}

// One file's two sides as a unified or a side-by-side table. Text only.
export function DiffView({ diff, path, split }: { diff: FileDiff; path: string; split: boolean }) {
  const model = useMemo(() => diffModel(diff.oldContent, diff.newContent), [diff]);
  if (model.binary) return <p className="notice" data-testid="diff-binary">{path} is a binary file; it is not shown.</p>;
  if (model.lines.length === 0) return <p className="notice" data-testid="diff-empty">{path} has no changes in this view.</p>;
  return (
    <div className="diff" data-testid="file-diff">
      <p className="diff-counts" aria-label={`${model.additions} lines added, ${model.deletions} removed`}>
        {diff.isNewFile && <span className="new-file">New file · </span>}
        <span className="add">+{model.additions}</span> <span className="del">−{model.deletions}</span>
        {model.coarse && ' · too large to match line by line: shown as a whole removal and addition'}
      </p>
      <table className={split ? 'diff-table split' : 'diff-table'} aria-label={`Diff of ${path}`}>
        <tbody>
          {split
            ? sideBySide(model.lines).map((r, i) => (
                <tr key={i} className="diff-line">
                  <Cell line={r.left && r.left.sign !== '+' ? r.left : null} />
                  <Cell line={r.right && r.right.sign !== '-' ? r.right : null} />
                </tr>
              ))
            : model.lines.map((l, i) => <Row key={i} line={l} />)}
        </tbody>
      </table>
    </div>
  );
}
