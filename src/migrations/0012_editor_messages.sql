-- Chat messages of a project's editor. project_id has no foreign key.
CREATE TABLE IF NOT EXISTS editor_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'text',
    content TEXT NOT NULL DEFAULT '',
    tool_name TEXT,
    file_path TEXT,
    diff TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch() * 1000)
);

CREATE INDEX IF NOT EXISTS idx_editor_messages_project ON editor_messages(project_id);
