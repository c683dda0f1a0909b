-- Chat or terminal workstreams, the agent tool's own session id for
-- resuming, and terminal scrollback kept across restarts.
ALTER TABLE workstreams ADD COLUMN mode TEXT NOT NULL DEFAULT 'chat';
ALTER TABLE workstreams ADD COLUMN cli_session_id TEXT;

CREATE TABLE IF NOT EXISTS terminal_transcripts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workstream_id TEXT NOT NULL REFERENCES workstreams(id) ON DELETE CASCADE,
    content TEXT NOT NULL DEFAULT '',
    captured_at INTEGER NOT NULL
);

CREATE INDEX idx_terminal_transcripts_workstream ON terminal_transcripts(workstream_id);
