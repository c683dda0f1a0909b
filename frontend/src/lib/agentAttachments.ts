// Who still needs a workstream's attachment files. The core keeps them in one
// folder per workstream and removes the folder whole, so it goes only when
// no draft holds an attachment and no run that was handed some still runs:
// a tool reads a named file when it gets to it, not when the message is sent.
import type { Invoke } from './commands';
import type { Attachment, AttachmentPayload } from './agentTerminal';
import { attachmentWorkstream } from './agentTerminal';

export interface AttachmentUse {
  hold(workstreamId: string, holder: string): void;
  // Resolves once the folder is gone, or at once while others hold it.
  release(workstreamId: string, holder: string): Promise<void>;
  holders(workstreamId: string): string[];
  forget(workstreamId: string): void;
}

// The core names the folder by the id's first 8 characters.
function folderKey(workstreamId: string): string {
  return attachmentWorkstream(workstreamId).slice(0, 8);
}

export function createAttachmentUse(invoke: Invoke): AttachmentUse {
  const holds = new Map<string, Set<string>>();
  return {
    hold(workstreamId, holder) {
      const key = folderKey(workstreamId);
      holds.set(key, (holds.get(key) ?? new Set()).add(holder));
    },
    async release(workstreamId, holder) {
      const key = folderKey(workstreamId);
      const held = holds.get(key);
      if (!held?.delete(holder) || held.size > 0) return;
      holds.delete(key);
      await invoke('cleanup_attachment_temps', { workstreamId: attachmentWorkstream(workstreamId) });
    },
    holders(workstreamId) {
      return [...(holds.get(folderKey(workstreamId)) ?? [])];
    },
    forget(workstreamId) {
      holds.delete(folderKey(workstreamId));
    },
  };
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1) || path;
}

// Attachments the core has staged for the workstream, back as chips.
export function fromStaged(staged: AttachmentPayload[]): Attachment[] {
  return staged.map((a) => ({ ...a, id: a.path, label: a.isImage ? `Image ${baseName(a.path)}` : baseName(a.path) }));
}

// The staged list follows the draft: an empty draft leaves nothing staged.
export async function stageDraft(invoke: Invoke, workstreamId: string, draft: AttachmentPayload[]): Promise<void> {
  const id = attachmentWorkstream(workstreamId);
  if (draft.length === 0) await invoke('mcp_clear_attachments', { workstreamId: id });
  else await invoke('mcp_stage_attachments', { workstreamId: id, attachments: draft });
}

export async function stagedDraft(invoke: Invoke, workstreamId: string): Promise<Attachment[]> {
  return fromStaged(await invoke('mcp_get_attachments', { workstreamId: attachmentWorkstream(workstreamId) }));
}

// --- a removed workstream ----------------------------------------------------

export async function workstreamExists(invoke: Invoke, workstreamId: string): Promise<boolean> {
  const rows = await invoke('plugin:sql|select', {
    db: 'sqlite:vantorel.db',
    query: 'SELECT 1 AS found FROM workstreams WHERE id = $1',
    values: [workstreamId],
  });
  return rows.length > 0;
}

// Nothing of a removed workstream is needed any more: its staged draft and
// its folder go, whoever held them.
export async function closeAttachments(invoke: Invoke, use: AttachmentUse, workstreamId: string): Promise<void> {
  const id = attachmentWorkstream(workstreamId);
  use.forget(id);
  await invoke('mcp_clear_attachments', { workstreamId: id });
  await invoke('cleanup_attachment_temps', { workstreamId: id });
}
