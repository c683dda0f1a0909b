-- An optional project and working folder for scratch sessions, and their
-- messages.
ALTER TABLE scratch_sessions ADD COLUMN project_id TEXT REFERENCES projects(id);
ALTER TABLE scratch_sessions ADD COLUMN cwd TEXT;

CREATE TABLE IF NOT EXISTS scratch_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES scratch_sessions(id) ON DELETE CASCADE,
    type TEXT NOT NULL DEFAULT 'text',
    content TEXT NOT NULL,
    tool_name TEXT,
    file_path TEXT,
    diff TEXT,
    questions TEXT,
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_scratch_messages_session ON scratch_messages(session_id);
