-- Chat messages of a workstream, kept across restarts.
CREATE TABLE IF NOT EXISTS workstream_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workstream_id TEXT NOT NULL REFERENCES workstreams(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    tool_name TEXT,
    file_path TEXT,
    diff TEXT,
    questions TEXT,
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_workstream_messages_ws ON workstream_messages(workstream_id, created_at);
