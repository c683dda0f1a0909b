-- Learning mode: explanations per workstream, a global glossary and tutor
-- sessions. None of the three has a foreign key.
CREATE TABLE IF NOT EXISTS learning_entries (
    id TEXT PRIMARY KEY,
    workstream_id TEXT NOT NULL,
    summary TEXT NOT NULL,
    explanation TEXT NOT NULL,
    concepts TEXT DEFAULT '[]',
    source_messages TEXT DEFAULT '[]',
    created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS glossary (
    id TEXT PRIMARY KEY,
    term TEXT NOT NULL,
    definition TEXT NOT NULL,
    persona TEXT NOT NULL,
    first_seen_workstream TEXT,
    created_at INTEGER NOT NULL,
    hit_count INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS tutor_sessions (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL,
    pty_session_id TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'stopped')),
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_learning_entries_workstream ON learning_entries(workstream_id);
CREATE INDEX IF NOT EXISTS idx_glossary_term ON glossary(term);
