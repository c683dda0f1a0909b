import './AttachmentChips.css';
import type { Attachments } from './useAttachments';

// The draft's attachments as removable chips, with saving and error states.
export function AttachmentChips({ attachments, testId }: { attachments: Attachments; testId?: string }) {
  return (
    <>
      {attachments.list.length > 0 && (
        <ul className="attachment-chips" aria-label="Attachments" data-testid={testId}>
          {attachments.list.map((a) => (
            <li key={a.id} className="attachment-chip">
              <span title={a.path}>{a.label}</span>
              <button type="button" aria-label={`Remove ${a.label}`} onClick={() => attachments.remove(a.id)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {attachments.saving > 0 && <p role="status">Saving attachments…</p>}
      {attachments.error && (
        <p role="alert" className="error">
          {attachments.error}
        </p>
      )}
    </>
  );
}
