import { useLayoutEffect, useRef, useState, type ClipboardEvent, type DragEvent } from 'react';
import { client } from '../../lib/ipc';
import { attachmentWorkstream, payloads, saveAttachment, sendBlockedReason, type AgentTool, type Attachment } from '../../lib/agentTerminal';
import { menuKey, type SlashCommand } from '../../lib/projectTools';
import { SlashCommandMenu, type SlashCommandMenuHandle } from '../prompt/SlashCommandMenu';

// The slash commands a prompt box completes, and why they could not be listed.
export interface SlashCompletion {
  commands: SlashCommand[];
  error?: string;
}

export interface PromptBoxProps {
  workstreamId: string;
  tool: AgentTool;
  // The running terminal session the message goes to; null when none runs.
  ptySessionId: string | null;
  running: boolean;
  // Slash commands offered above the box when a "/word" is typed.
  completion?: SlashCompletion;
}

// A follow-up message for a running claude: text plus pasted images and
// dropped files, which become attachments saved by the core.
export function PromptBox({ workstreamId, tool, ptySessionId, running, completion }: PromptBoxProps) {
  const [prompt, setPrompt] = useState('');
  const [caret, setCaret] = useState(0);
  const box = useRef<HTMLTextAreaElement>(null);
  const menu = useRef<SlashCommandMenuHandle>(null);
  // Where the caret goes once a picked command's text is in the box.
  const placeCaret = useRef<number | null>(null);
  useLayoutEffect(() => {
    const at = placeCaret.current;
    if (at === null || !box.current) return;
    placeCaret.current = null;
    box.current.focus();
    box.current.setSelectionRange(at, at);
  }, [prompt]);
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [saving, setSaving] = useState(0);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const folder = attachmentWorkstream(workstreamId);

  const add = async (files: File[], pasted: boolean) => {
    setError(null);
    for (const file of files) {
      setSaving((n) => n + 1);
      try {
        const saved = await saveAttachment(client.invoke, folder, file, pasted);
        setAttachments((list) => [...list, saved]);
      } catch (e) {
        setError(`Could not attach ${file.name || 'the pasted image'}: ${String(e)}`);
      } finally {
        setSaving((n) => n - 1);
      }
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const images = Array.from(e.clipboardData.files).filter((f) => f.type.startsWith('image/'));
    if (images.length === 0) return;
    e.preventDefault();
    void add(images, true);
  };
  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault();
    void add(Array.from(e.dataTransfer.files), false);
  };

  const blocked = sendBlockedReason({ tool, sessionId: ptySessionId, running, prompt, attachments: attachments.length, sending, saving });
  const send = async () => {
    if (blocked || !ptySessionId) return;
    setSending(true);
    setError(null);
    try {
      await client.invoke('agent_send_message', { ptySessionId, prompt, attachments: payloads(attachments) });
      setPrompt('');
      setCaret(0);
      setAttachments([]);
      setNotice('Message sent.');
    } catch (e) {
      setError(`The message was not sent: ${String(e)}. Check that the agent is still running, then try again.`);
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="prompt-box" onDragOver={(e) => e.preventDefault()} onDrop={onDrop} data-testid="prompt-box">
      {completion && (
        <SlashCommandMenu
          ref={menu}
          text={prompt}
          caret={caret}
          commands={completion.commands}
          onPick={(p) => {
            placeCaret.current = p.caret;
            setPrompt(p.text);
            setCaret(p.caret);
          }}
        />
      )}
      <label htmlFor={`prompt-${folder}`}>Message to the agent</label>
      <textarea
        ref={box}
        id={`prompt-${folder}`}
        value={prompt}
        rows={3}
        placeholder={
          completion
            ? 'Write a follow-up; type / for the project’s commands. Paste an image or drop files here to attach them.'
            : 'Write a follow-up. Paste an image or drop files here to attach them.'
        }
        aria-autocomplete={completion ? 'list' : undefined}
        data-testid="prompt-input"
        onChange={(e) => {
          setPrompt(e.target.value);
          setCaret(e.target.selectionStart);
          setNotice(null);
        }}
        onSelect={(e) => setCaret(e.currentTarget.selectionStart)}
        onPaste={onPaste}
        onKeyDown={(e) => {
          const key = menuKey(e);
          if (key !== null && menu.current?.handleKey(key)) {
            e.preventDefault();
            return;
          }
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) void send();
        }}
      />
      {completion?.error && (
        <p className="hint" role="status">
          Slash commands could not be listed ({completion.error}); type the command in full, or switch back to this window to try again.
        </p>
      )}
      {attachments.length > 0 && (
        <ul className="attachment-chips" aria-label="Attachments">
          {attachments.map((a) => (
            <li key={a.id} className="attachment-chip">
              <span title={a.path}>{a.label}</span>
              <button
                type="button"
                aria-label={`Remove ${a.label}`}
                onClick={() => setAttachments((list) => list.filter((x) => x.id !== a.id))}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {saving > 0 && <p role="status">Saving attachments…</p>}
      {error && <p role="alert" className="error">{error}</p>}
      {notice && <p role="status">{notice}</p>}
      <button
        type="button"
        data-testid="prompt-send"
        onClick={() => void send()}
        disabled={blocked !== null}
        title={blocked ?? 'Send (Ctrl+Enter)'}
        aria-label={sending ? 'Sending the message' : 'Send the message to the agent'}
      >
        {sending ? 'Sending…' : 'Send'}
      </button>
      {blocked && <p className="hint">{blocked}</p>}
    </div>
  );
}
