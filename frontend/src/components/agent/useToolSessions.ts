import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../../lib/ipc';
import type { AgentTool } from '../../lib/agentTerminal';
import {
  captured,
  capturedFor,
  loadCaptured,
  noCaptures,
  saveCaptured,
  started,
  withRow,
  type CaptureState,
  type ToolSessions,
} from '../../lib/agentSessions';

export interface ToolSessionIds {
  sessions: ToolSessions;
  // The identity each session was started under ('' none; absent: not
  // recorded), which its resume uses.
  identities: CaptureState['identities'];
  // Counts the captures, so a reader can refresh on each.
  captures: number;
  // The tool of the session the workstream's row keeps, once read.
  rowTool: AgentTool | null;
  // A start of `tool` under the identity (null: none), which a capture
  // records with the session.
  started(tool: AgentTool, identityId: string | null): void;
}

// The captured session ids of one workstream's tools, kept across a switch
// of tools; with `persist` the latest also goes into the workstream's row.
export function useToolSessions(workstreamId: string, persist: boolean): ToolSessionIds {
  const [state, setState] = useState<CaptureState>(noCaptures);
  const [captures, setCaptures] = useState(0);
  const [rowTool, setRowTool] = useState<AgentTool | null>(null);
  const current = useRef(state);
  current.current = state;

  useEffect(() => {
    if (!persist) return;
    let gone = false;
    loadCaptured(invoke, workstreamId).then((row) => {
      if (gone) return;
      setState((s) => withRow(s, row));
      setRowTool((Object.keys(row.sessions) as AgentTool[])[0] ?? null);
    }, console.error);
    return () => {
      gone = true;
    };
  }, [workstreamId, persist]);

  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    listen('session-id-captured', ({ payload }) => {
      const tool = capturedFor(current.current, payload, workstreamId);
      if (!tool) return;
      setState((s) => captured(s, payload, workstreamId));
      setCaptures((n) => n + 1);
      if (persist) saveCaptured(invoke, workstreamId, tool, payload.cli_session_id, current.current.under).catch(console.error);
    }).then((unlisten) => (gone ? void unlisten() : (stop = unlisten)), console.error);
    return () => {
      gone = true;
      void stop?.();
    };
  }, [workstreamId, persist]);

  const start = useCallback(
    (tool: AgentTool, identityId: string | null) => setState((s) => started(s, tool, identityId)),
    [],
  );
  return { sessions: state.sessions, identities: state.identities, captures, rowTool, started: start };
}
