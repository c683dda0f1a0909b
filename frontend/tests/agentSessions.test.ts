import { describe, expect, it, vi } from 'vitest';
import {
  actionDiff,
  captured,
  capturesFromRow,
  MAX_ACTIONS,
  noCaptures,
  noTranscript,
  saveCaptured,
  started,
  transcriptKey,
  transcriptReducer,
  visibleActions,
  withRow,
  type CaptureState,
} from '../src/lib/agentSessions';
import { closeAttachments, createAttachmentUse, fromStaged, stageDraft, workstreamExists } from '../src/lib/agentAttachments';
import type { TranscriptAction } from '../src/lib/agentTerminal';
import type { Invoke } from '../src/lib/commands';

const event = (ws: string, id: string) => ({ workstream_id: ws, cli_session_id: id });

describe('captured session ids per tool', () => {
  it.each([
    ['an identity', 'id-1', 'id-1'],
    ['none', null, ''],
  ])('keeps the identity it was started under with the captured id (%s)', async (_, identityId, stored) => {
    const state = started(noCaptures, 'codex', identityId);
    expect(state.under).toBe(identityId);
    const invoke = vi.fn(async () => null);
    await saveCaptured(invoke as unknown as Invoke, 'ws', 'codex', 'x-1', state.under);
    expect(invoke.mock.calls[0]).toEqual([
      'plugin:sql|execute',
      {
        db: 'sqlite:vantorel.db',
        query: 'UPDATE workstreams SET agent_cli = $1, cli_session_id = $2, cli_session_identity = $3 WHERE id = $4',
        values: ['codex', 'x-1', stored, 'ws'],
      },
    ]);
  });

  it('keeps each tool its own id across a switch of tools', () => {
    let s: CaptureState = started(noCaptures, 'claude');
    s = captured(s, event('ws', 'c-1'), 'ws');
    s = started(s, 'codex');
    s = captured(s, event('ws', 'x-1'), 'ws');
    expect(s.sessions).toEqual({ claude: 'c-1', codex: 'x-1' });
    // Back to claude: its id is still there, a new capture replaces only it.
    s = captured(started(s, 'claude'), event('ws', 'c-2'), 'ws');
    expect(s.sessions).toEqual({ claude: 'c-2', codex: 'x-1' });
  });

  it('records each captured session with the identity its tool was started under', () => {
    let s: CaptureState = captured(started(noCaptures, 'claude', 'id-a'), event('ws', 'c-1'), 'ws');
    s = captured(started(s, 'codex', null), event('ws', 'x-1'), 'ws');
    expect(s.identities).toEqual({ claude: 'id-a', codex: '' });
    // The same session resumed under another identity is recorded anew.
    s = captured(started(s, 'claude', 'id-b'), event('ws', 'c-1'), 'ws');
    expect(s.identities).toEqual({ claude: 'id-b', codex: '' });
    // The row's older session keeps its own identity; the page's wins.
    const row = capturesFromRow('opencode', 'o-1', 'id-c');
    expect(withRow(s, row).identities).toEqual({ opencode: 'id-c', claude: 'id-b', codex: '' });
    expect(withRow(s, capturesFromRow('claude', 'c-0', 'id-c')).identities.claude).toBe('id-b');
  });

  it.each([
    ['an identity', 'id-a', { claude: 'id-a' }],
    ['none', '', { claude: '' }],
    ['not recorded', null, {}],
  ])('the row keeps the identity of its session: %s', (_, column, identities) => {
    expect(capturesFromRow('claude', 'abc', column).identities).toEqual(identities);
  });

  it.each([
    ['another workstream', started(noCaptures, 'claude'), event('other', 'z')],
    ['nothing started here', noCaptures, event('ws', 'z')],
  ])('ignores an event of %s', (_, state, e) => {
    expect(captured(state, e, 'ws')).toBe(state);
  });

  it.each([
    ['claude', 'abc', { claude: 'abc' }],
    ['gemini', 'abc', {}],
    [null, 'abc', {}],
    ['codex', null, {}],
  ])('the row %s/%s gives %j', (tool, id, sessions) => {
    expect(capturesFromRow(tool, id).sessions).toEqual(sessions);
  });
});

const action = (n: number): TranscriptAction => ({
  eventType: n % 2 ? 'file_change' : 'tool_call',
  content: `c${n}`,
  toolName: 'Bash',
  filePath: null,
  timestamp: n,
});

describe('the transcript', () => {
  const key = transcriptKey('claude', 's1');
  it('appends reads in order and starts afresh for another session', () => {
    let s = transcriptReducer(noTranscript, { type: 'read', key, from: 0, actions: [action(1)], offset: 40 });
    s = transcriptReducer(s, { type: 'read', key, from: 40, actions: [action(2), action(3)], offset: 90 });
    expect(s.actions.map((a) => a.content)).toEqual(['c1', 'c2', 'c3']);
    expect(s.offset).toBe(90);
    // A late answer to a read from an old offset would double actions.
    expect(transcriptReducer(s, { type: 'read', key, from: 40, actions: [action(9)], offset: 120 })).toBe(s);
    const other = transcriptReducer(s, { type: 'read', key: transcriptKey('codex', 's1'), from: 0, actions: [], offset: 0 });
    expect(other.actions).toEqual([]);
    expect(other.reads).toBe(1);
  });

  it('keeps the newest actions of a long session and shows the latest first page', () => {
    const many = Array.from({ length: MAX_ACTIONS + 250 }, (_, i) => action(i));
    const s = transcriptReducer(noTranscript, { type: 'read', key, from: 0, actions: many, offset: 1 });
    expect(s.actions.length).toBe(MAX_ACTIONS);
    expect(s.dropped).toBe(250);
    expect(s.actions[0].content).toBe('c250');
    const shown = visibleActions(s, 200);
    expect(shown.length).toBe(200);
    expect(shown[199].content).toBe(`c${MAX_ACTIONS + 249}`);
  });

  it("gives a file change's recorded lines, and none where the tool recorded no diff", () => {
    const change = (diff?: string): TranscriptAction => ({
      eventType: 'file_change', content: 'apply_patch', toolName: 'apply_patch', filePath: 'notes.txt', timestamp: 1, diff,
    });
    expect(actionDiff(change('{"new":"edited","old":"written"}'))).toEqual({ new: 'edited', old: 'written' });
    expect(actionDiff(change())).toBeNull();
    expect(actionDiff(change('not json'))).toBeNull();
    expect(actionDiff({ ...change('{"new":"x","old":""}'), eventType: 'tool_call' })).toBeNull();
  });

  it('keeps the actions read when a later read fails', () => {
    let s = transcriptReducer(noTranscript, { type: 'read', key, from: 0, actions: [action(1)], offset: 10 });
    s = transcriptReducer(s, { type: 'failed', key, error: 'Transcript file not found' });
    expect(s.actions.length).toBe(1);
    expect(s.error).toBe('Transcript file not found');
  });
});

describe('attachment folders', () => {
  it('removes a folder only once no one holds it', async () => {
    const invoke = vi.fn(async () => null);
    const use = createAttachmentUse(invoke as unknown as Invoke);
    use.hold('ws-12345678-a', 'draft');
    use.hold('ws-12345678-a', 'run:1');
    await use.release('ws-12345678-a', 'draft');
    expect(invoke).not.toHaveBeenCalled();
    // Another id with the same first 8 characters shares the core's folder.
    use.hold('ws-12345-other', 'draft');
    await use.release('ws-12345678-a', 'run:1');
    expect(invoke).not.toHaveBeenCalled();
    await use.release('ws-12345-other', 'draft');
    expect(invoke).toHaveBeenCalledWith('cleanup_attachment_temps', { workstreamId: 'ws-12345-other' });
    // A holder that was never there removes nothing.
    await use.release('ws-12345678-a', 'run:1');
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('stages the draft and clears it when empty', async () => {
    const invoke = vi.fn(async () => null);
    const draft = [{ path: '/tmp/va/ws/1.txt', mimeType: 'text/plain', isImage: false }];
    await stageDraft(invoke as unknown as Invoke, 'ws', draft);
    await stageDraft(invoke as unknown as Invoke, 'ws', []);
    expect(invoke.mock.calls).toEqual([
      ['mcp_stage_attachments', { workstreamId: 'ws', attachments: draft }],
      ['mcp_clear_attachments', { workstreamId: 'ws' }],
    ]);
    expect(fromStaged([{ path: '/tmp/va/ws/ab.png', mimeType: 'image/png', isImage: true }, draft[0]]).map((a) => a.label)).toEqual([
      'Image ab.png',
      '1.txt',
    ]);
  });
});

describe('a removed workstream', () => {
  it('drops its staged draft and its folder whoever held them', async () => {
    const invoke = vi.fn(async (command: string) => (command === 'plugin:sql|select' ? [] : null));
    const use = createAttachmentUse(invoke as unknown as Invoke);
    use.hold('ws-1', 'draft:headless');
    use.hold('ws-1', 'run:r1');
    expect(await workstreamExists(invoke as unknown as Invoke, 'ws-1')).toBe(false);
    await closeAttachments(invoke as unknown as Invoke, use, 'ws-1');
    expect(use.holders('ws-1')).toEqual([]);
    expect(invoke.mock.calls.slice(1)).toEqual([
      ['mcp_clear_attachments', { workstreamId: 'ws-1' }],
      ['cleanup_attachment_temps', { workstreamId: 'ws-1' }],
    ]);
    // A run that ends later has nothing left to release.
    await use.release('ws-1', 'run:r1');
    expect(invoke).toHaveBeenCalledTimes(3);
  });
});
