// Terminal-mode agents in the page: the start request, the captured tool
// session id, attachments from a paste or a drop, and when "Send" may go.
import type { Invoke } from './commands';
import type { SpawnRequest } from './terminalSession';

export type AgentTool = 'claude' | 'codex' | 'cursor' | 'opencode';

export interface TerminalAgentArgs {
  workstreamId: string;
  agentCli: string;
  worktreePath: string;
  env: Record<string, string>;
  model?: string | null;
}

export interface AttachmentPayload {
  path: string;
  mimeType: string;
  isImage: boolean;
}

// An attachment as the prompt box shows it: the core's record plus a label.
export interface Attachment extends AttachmentPayload {
  id: string;
  label: string;
}

export interface TranscriptAction {
  eventType: 'tool_call' | 'file_change';
  content: string;
  toolName: string | null;
  filePath: string | null;
  timestamp: number;
  // A file change's diff ({"new":…,"old":…}), where the tool recorded one.
  diff?: string;
}

export interface ResolveResult {
  env: Record<string, string>;
  warnings: string[];
}

export interface SessionIdCapturedEvent {
  workstream_id: string;
  cli_session_id: string;
}

export const TOOL_LABELS: Record<AgentTool, string> = {
  claude: 'Claude',
  codex: 'Codex',
  cursor: 'Cursor agent',
  opencode: 'opencode',
};

// A fresh start, or a resume when the tool's own session id is known.
export function terminalAgentRequest(
  worktreePath: string,
  workstreamId: string,
  tool: AgentTool,
  resumeId: string | null,
  env: Record<string, string> = {},
): SpawnRequest {
  const args = { workstreamId, agentCli: tool, worktreePath, env };
  return resumeId
    ? { command: 'resume_terminal_agent', args: { ...args, cliSessionId: resumeId } }
    : { command: 'spawn_terminal_agent', args };
}

// Only claude reads further messages from its terminal.
export function sendBlockedReason(opts: {
  tool: AgentTool;
  sessionId: string | null;
  running: boolean;
  prompt: string;
  attachments: number;
  sending: boolean;
  saving: number;
}): string | null {
  if (opts.tool !== 'claude') return `${TOOL_LABELS[opts.tool]} takes no messages here: type into its terminal instead.`;
  if (!opts.sessionId || !opts.running) return 'Start the agent first: messages go to a running session.';
  if (opts.saving > 0) return 'Wait until the attachments are saved.';
  if (opts.sending) return 'Sending the last message…';
  if (!opts.prompt.trim() && opts.attachments === 0) return 'Write a message or add an attachment.';
  return null;
}

// The extension of a pasted image from its MIME type ("image/png" -> "png").
export function imageExtension(mimeType: string): string {
  const sub = mimeType.split('/')[1] ?? '';
  const ext = sub.split('+')[0].toLowerCase().replace(/[^a-z0-9]/g, '');
  return ext === 'jpeg' ? 'jpg' : ext || 'png';
}

export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}

export const MAX_ATTACHMENT_BYTES = 50 * 1024 * 1024;

// Saves a pasted image or a dropped file through the core and answers the
// attachment; a file over the limit is refused before it is read.
export async function saveAttachment(
  invoke: Invoke,
  workstreamId: string,
  file: { name: string; type: string; size: number; arrayBuffer(): Promise<ArrayBuffer> },
  pasted: boolean,
): Promise<Attachment> {
  if (file.size > MAX_ATTACHMENT_BYTES) throw new Error(`${file.name || 'The file'} is larger than 50 MB.`);
  const data = toBase64(new Uint8Array(await file.arrayBuffer()));
  const isImage = file.type.startsWith('image/');
  const path = pasted
    ? await invoke('save_clipboard_image', { workstreamId, data, extension: imageExtension(file.type) })
    : await invoke('save_dropped_file', { workstreamId, data, filename: file.name });
  return {
    id: path,
    path,
    mimeType: file.type || 'application/octet-stream',
    isImage,
    label: pasted ? 'Pasted image' : file.name,
  };
}

export function payloads(attachments: Attachment[]): AttachmentPayload[] {
  return attachments.map(({ path, mimeType, isImage }) => ({ path, mimeType, isImage }));
}

// Workstream ids name the attachment folder: the core refuses anything else.
export function attachmentWorkstream(workstreamId: string): string {
  const cleaned = workstreamId.replace(/[^A-Za-z0-9_-]/g, '-').slice(0, 64);
  return cleaned || 'terminal-agent';
}
