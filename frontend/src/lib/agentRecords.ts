// Records of headless agent runs as the core sends them.

export type SessionEventType = 'output' | 'thinking' | 'tool_call' | 'file_change' | 'error' | 'status';

// Payload of "session-event": one parsed event of a run.
export interface SessionEvent {
  id: string;
  sessionId: string;
  eventType: SessionEventType;
  content: string;
  timestamp: number;
  filePath: string | null;
  // The text of a JSON object {"new": ..., "old": ...}.
  diff: string | null;
  toolName: string | null;
  model: string | null;
}

// Payload of "hook-event": what an agent tool's hook reported.
export interface HookEvent {
  cli: string;
  event_type: string;
  session_id: string;
  payload: unknown;
}

// One agent tool as "detect_clis" found it.
export interface CliInfo {
  name: string;
  available: boolean;
  version: string | null;
  path: string | null;
}

export interface SpawnAgentArgs {
  workstreamId: string;
  sessionId: string;
  agentCli: string;
  worktreePath: string;
  prompt: string;
  env: Record<string, string>;
  continueSession: boolean;
  contextFiles: string[];
  model?: string | null;
  effort?: string | null;
}
