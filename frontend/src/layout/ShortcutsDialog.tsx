import { useEffect, useRef } from 'react';

export const SHORTCUTS: Array<[string, string]> = [
  ['Ctrl+=', 'Zoom in'],
  ['Ctrl+-', 'Zoom out'],
  ['Ctrl+0', 'Reset the zoom'],
  ['Ctrl+/', 'Show this list'],
  ['Escape', 'Close a dialog'],
  ['Ctrl+Enter', 'Send a prompt, or commit'],
  ['F5', 'Refresh the pane in focus'],
  ['Ctrl+Shift+N', 'New workstream in the project in view'],
  ['Ctrl+PageDown / Ctrl+PageUp', 'Next or previous workstream in the sidebar'],
  ['Ctrl+Shift+T', 'New shell in the workstream’s Terminals tab'],
  ['Alt+↑ / Alt+↓', 'Move the focused project or group in the sidebar'],
  ['F2', 'Rename the focused group in the sidebar'],
  ['← / →', 'Resize the panes, on a focused splitter'],
  ['Ctrl+Shift+C / Ctrl+Shift+V', 'Copy and paste in a terminal'],
  ['Ctrl+Shift+F', 'Search in a terminal'],
  ['Ctrl+Shift+Tab', 'Move the focus out of a terminal'],
];

// A modal dialog: Escape (the browser's own cancel) and the Close button end it.
// A field cannot take the focus before its dialog shows, and the dialog
// itself may get it (on opening, or from the press of a double-click that
// opened it): the field marked data-autofocus takes it then.
const toField = (d: HTMLDialogElement) => d.querySelector<HTMLElement>('[data-autofocus]')?.focus();

export function Modal({ title, onClose, children, testId }: { title: string; onClose: () => void; children: React.ReactNode; testId: string }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d || d.open) return;
    d.showModal();
    toField(d);
  }, []);
  return (
    <dialog
      ref={ref}
      className="modal"
      aria-label={title}
      data-testid={testId}
      onClose={onClose}
      onCancel={onClose}
      onFocus={(e) => e.target === e.currentTarget && toField(e.currentTarget)}
    >
      <h2 className="page-title">{title}</h2>
      {children}
    </dialog>
  );
}

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  return (
    <Modal title="Keyboard shortcuts" onClose={onClose} testId="shortcuts-dialog">
      <table className="shortcut-table">
        <tbody>
          {SHORTCUTS.map(([keys, what]) => (
            <tr key={keys}>
              <th scope="row">
                <kbd>{keys}</kbd>
              </th>
              <td>{what}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="head-actions">
        <button type="button" onClick={onClose} autoFocus>
          Close
        </button>
      </div>
    </Modal>
  );
}
