import { useLayoutEffect, useRef, useState } from 'react';
import { client } from '../../lib/ipc';
import { attachmentWorkstream, payloads, sendBlockedReason, type AgentTool } from '../../lib/agentTerminal';
import { menuKey, type SlashCommand } from '../../lib/projectTools';
import { SlashCommandMenu, type SlashCommandMenuHandle } from '../prompt/SlashCommandMenu';
import { AttachmentChips } from './AttachmentChips';
import { useAttachments } from './useAttachments';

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

// The holder of the files sent to a terminal session, released at its end.
export function sessionHolder(ptySessionId: string): string {
  return `pty:${ptySessionId}`;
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
  const attachments = useAttachments(workstreamId, 'interactive');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A result told of one session: it goes when that session stops or another starts.
  const [notice, setNotice] = useState<{ text: string; session: string } | null>(null);
  const shownNotice = notice && running && notice.session === ptySessionId ? notice.text : null;
  const folder = attachmentWorkstream(workstreamId);

  const blocked = sendBlockedReason({
    tool,
    sessionId: ptySessionId,
    running,
    prompt,
    attachments: attachments.list.length,
    sending,
    saving: attachments.saving,
  });
  const send = async () => {
    if (blocked || !ptySessionId) return;
    setSending(true);
    setError(null);
    try {
      await client.invoke('agent_send_message', { ptySessionId, prompt, attachments: payloads(attachments.list) });
      setPrompt('');
      setCaret(0);
      // Named files are read by the tool later: they stay while the session runs.
      if (attachments.list.length > 0) attachments.sent(sessionHolder(ptySessionId));
      setNotice({ text: 'Message sent.', session: ptySessionId });
    } catch (e) {
      setError(`The message was not sent: ${String(e)}. Check that the agent is still running, then try again.`);
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="prompt-box" onDragOver={(e) => e.preventDefault()} onDrop={attachments.onDrop} data-testid="prompt-box">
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
        onPaste={attachments.onPaste}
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
      <AttachmentChips attachments={attachments} />
      {error && <p role="alert" className="error">{error}</p>}
      {shownNotice && <p role="status">{shownNotice}</p>}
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
