-- The terminal session that runs a workstream, kept for reconnecting.
ALTER TABLE workstreams ADD COLUMN pty_session_id TEXT;
