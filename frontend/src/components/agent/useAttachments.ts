import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from 'react';
import { client } from '../../lib/ipc';
import { attachmentWorkstream, saveAttachment, type Attachment } from '../../lib/agentTerminal';
import { closeAttachments, stageDraft, stagedDraft, workstreamExists } from '../../lib/agentAttachments';
import { attachmentUse } from './attachmentUse';

export interface Attachments {
  list: Attachment[];
  saving: number;
  error: string | null;
  remove(id: string): void;
  // The draft went out with a message: `holder` (the run that got it) keeps
  // the files until it releases them.
  sent(holder: string): void;
  onPaste(e: ClipboardEvent<HTMLElement>): void;
  onDrop(e: DragEvent<HTMLElement>): void;
}

// The attachments of one draft: pasted images and dropped files saved by the
// core. With `staged` the draft is also kept in the core's staging store, so
// it is there again after a reload of the page.
export function useAttachments(workstreamId: string, draftName: string, staged = false): Attachments {
  const [list, setList] = useState<Attachment[]>([]);
  const [saving, setSaving] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const folder = attachmentWorkstream(workstreamId);
  const holder = `draft:${draftName}`;
  // Nothing is staged before the staged draft has been read back.
  const restored = useRef(!staged);

  useEffect(() => {
    if (!staged) return;
    let gone = false;
    stagedDraft(client.invoke, folder).then(
      (found) => {
        if (gone) return;
        restored.current = true;
        if (found.length > 0) setList((now) => [...found.filter((f) => !now.some((n) => n.path === f.path)), ...now]);
      },
      (e) => {
        restored.current = true;
        if (!gone) setError(`The attachments staged before could not be read: ${String(e)}`);
      },
    );
    return () => {
      gone = true;
    };
  }, [folder, staged]);

  useEffect(() => {
    if (list.length > 0) attachmentUse.hold(folder, holder);
    else void attachmentUse.release(folder, holder).catch(console.error);
    if (staged && restored.current) {
      stageDraft(client.invoke, folder, list.map(({ path, mimeType, isImage }) => ({ path, mimeType, isImage }))).catch(
        (e) => setError(`The attachments could not be staged: ${String(e)}`),
      );
    }
  }, [list, folder, holder, staged]);

  // The view goes with its workstream when that is removed: so do the files.
  // A view of an id without a row (the folder page) only leaves the page.
  useEffect(() => {
    let existed = false;
    workstreamExists(client.invoke, workstreamId).then((found) => (existed = found), console.error);
    return () => {
      if (!existed) return;
      workstreamExists(client.invoke, workstreamId)
        .then((still) => (still ? undefined : closeAttachments(client.invoke, attachmentUse, workstreamId)))
        .catch(console.error);
    };
  }, [workstreamId]);

  const add = useCallback(
    async (files: File[], pasted: boolean) => {
      setError(null);
      for (const file of files) {
        setSaving((n) => n + 1);
        try {
          const saved = await saveAttachment(client.invoke, folder, file, pasted);
          setList((now) => [...now, saved]);
        } catch (e) {
          setError(`Could not attach ${file.name || 'the pasted image'}: ${String(e)}`);
        } finally {
          setSaving((n) => n - 1);
        }
      }
    },
    [folder],
  );

  return {
    list,
    saving,
    error,
    remove: (id) => setList((now) => now.filter((a) => a.id !== id)),
    sent: (runHolder) => {
      attachmentUse.hold(folder, runHolder);
      setList([]);
    },
    onPaste: (e) => {
      const images = Array.from(e.clipboardData.files).filter((f) => f.type.startsWith('image/'));
      if (images.length === 0) return;
      e.preventDefault();
      void add(images, true);
    },
    onDrop: (e) => {
      e.preventDefault();
      void add(Array.from(e.dataTransfer.files), false);
    },
  };
}

// A run or session that was handed attachments has ended: its files may go.
export function releaseRun(workstreamId: string, runHolder: string) {
  void attachmentUse.release(attachmentWorkstream(workstreamId), runHolder).catch(console.error);
}
