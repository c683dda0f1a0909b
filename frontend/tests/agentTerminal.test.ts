import { describe, expect, it, vi } from 'vitest';
import {
  attachmentWorkstream,
  imageExtension,
  payloads,
  saveAttachment,
  sendBlockedReason,
  terminalAgentRequest,
  toBase64,
} from '../src/lib/agentTerminal';
import type { Invoke } from '../src/lib/commands';
import { captured, noCaptures, started } from '../src/lib/agentSessions';

describe('terminal agent requests', () => {
  it('starts fresh without an id and resumes with one', () => {
    expect(terminalAgentRequest('/w', 'ws', 'codex', null)).toEqual({
      command: 'spawn_terminal_agent',
      args: { workstreamId: 'ws', agentCli: 'codex', worktreePath: '/w', env: {} },
    });
    const resumed = terminalAgentRequest('/w', 'ws', 'claude', 'abc');
    expect(resumed.command).toBe('resume_terminal_agent');
    expect(resumed.args).toMatchObject({ cliSessionId: 'abc' });
  });

  it('keeps only ids captured for its own workstream', () => {
    const known = captured(started(noCaptures, 'claude'), { workstream_id: 'a', cli_session_id: 'x' }, 'a');
    expect(known.sessions.claude).toBe('x');
    expect(captured(known, { workstream_id: 'b', cli_session_id: 'y' }, 'a').sessions.claude).toBe('x');
  });

  it('hands the identity environment to the start and the resume', () => {
    const env = { ANTHROPIC_API_KEY: 'sk-1' };
    expect(terminalAgentRequest('/w', 'ws', 'claude', null, env).args).toMatchObject({ env });
    expect(terminalAgentRequest('/w', 'ws', 'claude', 'abc', env).args).toMatchObject({ env, cliSessionId: 'abc' });
  });
});

describe('send button', () => {
  const ready = { tool: 'claude' as const, sessionId: 's', running: true, prompt: 'hi', attachments: 0, sending: false, saving: 0 };
  it.each([
    [{}, null],
    [{ tool: 'codex' as const }, 'Codex takes no messages here: type into its terminal instead.'],
    [{ running: false }, 'Start the agent first: messages go to a running session.'],
    [{ saving: 1 }, 'Wait until the attachments are saved.'],
    [{ prompt: '  ' }, 'Write a message or add an attachment.'],
    [{ prompt: '', attachments: 1 }, null],
  ])('%o -> %s', (change, reason) => {
    expect(sendBlockedReason({ ...ready, ...change })).toBe(reason);
  });
});

describe('attachments', () => {
  it('names extensions the core accepts', () => {
    expect(imageExtension('image/png')).toBe('png');
    expect(imageExtension('image/jpeg')).toBe('jpg');
    expect(imageExtension('image/svg+xml')).toBe('svg');
    expect(imageExtension('')).toBe('png');
    expect(attachmentWorkstream('ws/../x')).toBe('ws----x');
    expect(attachmentWorkstream('')).toBe('terminal-agent');
  });

  it('encodes large files whole', () => {
    const bytes = new Uint8Array(200_000).map((_, i) => i % 256);
    expect(atob(toBase64(bytes)).length).toBe(bytes.length);
  });

  it('saves a paste as a clipboard image and a drop by its name', async () => {
    const invoke = vi.fn(async (command: string) => `/tmp/va/ws/${command}`) as unknown as Invoke;
    const file = (name: string, type: string) => ({
      name,
      type,
      size: 3,
      arrayBuffer: async () => new Uint8Array([1, 2, 3]).buffer,
    });
    const pasted = await saveAttachment(invoke, 'ws', file('image.png', 'image/png'), true);
    expect(invoke).toHaveBeenCalledWith('save_clipboard_image', { workstreamId: 'ws', data: 'AQID', extension: 'png' });
    expect(pasted).toMatchObject({ isImage: true, label: 'Pasted image' });
    const dropped = await saveAttachment(invoke, 'ws', file('notes.md', 'text/markdown'), false);
    expect(invoke).toHaveBeenCalledWith('save_dropped_file', { workstreamId: 'ws', data: 'AQID', filename: 'notes.md' });
    expect(payloads([dropped])).toEqual([{ path: '/tmp/va/ws/save_dropped_file', mimeType: 'text/markdown', isImage: false }]);
  });

  it('refuses a file over the limit before reading it', async () => {
    const read = vi.fn();
    const invoke = vi.fn() as unknown as Invoke;
    await expect(
      saveAttachment(invoke, 'ws', { name: 'big.iso', type: '', size: 60 * 1024 * 1024, arrayBuffer: read }, false),
    ).rejects.toThrow('big.iso is larger than 50 MB.');
    expect(read).not.toHaveBeenCalled();
  });
});
