-- Identities, credentials, projects and the workstreams with their agent
-- sessions, plus the project-level tables around them.

CREATE TABLE IF NOT EXISTS identities (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    color TEXT DEFAULT '#6366f1',
    avatar TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

-- Secrets live in the vault; vault_ref and refresh_vault_ref name them.
CREATE TABLE IF NOT EXISTS provider_credentials (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL REFERENCES identities(id) ON DELETE CASCADE,
    provider TEXT NOT NULL CHECK (provider IN ('anthropic', 'openai', 'google', 'cursor')),
    auth_type TEXT NOT NULL CHECK (auth_type IN ('api_key', 'oauth')),
    vault_ref TEXT NOT NULL,
    refresh_vault_ref TEXT,
    org_id TEXT,
    display_name TEXT NOT NULL,
    available_models TEXT DEFAULT '[]',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    default_identity_id TEXT REFERENCES identities(id),
    model_map TEXT DEFAULT '{}',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS workstreams (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused', 'complete', 'error')),
    worktree_path TEXT,
    branch_name TEXT,
    identity_id TEXT REFERENCES identities(id),
    model_override TEXT,
    agent_cli TEXT DEFAULT 'claude' CHECK (agent_cli IN ('claude', 'codex', 'cursor-agent')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    workstream_id TEXT NOT NULL REFERENCES workstreams(id) ON DELETE CASCADE,
    prompt TEXT NOT NULL,
    agent_cli TEXT NOT NULL,
    model TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'running' CHECK (status IN ('running', 'complete', 'error', 'cancelled')),
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    exit_code INTEGER
);

CREATE TABLE IF NOT EXISTS session_events (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    type TEXT NOT NULL CHECK (type IN ('output', 'thinking', 'tool_call', 'file_change', 'error', 'status')),
    content TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    file_path TEXT,
    diff TEXT,
    tool_name TEXT,
    model TEXT
);

CREATE TABLE IF NOT EXISTS processes (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    command TEXT NOT NULL,
    cwd TEXT,
    env TEXT DEFAULT '{}',
    port INTEGER,
    auto_start INTEGER DEFAULT 0,
    auto_restart INTEGER DEFAULT 0,
    restart_delay_ms INTEGER DEFAULT 1000,
    sort_order INTEGER DEFAULT 0,
    source TEXT DEFAULT 'manual' CHECK (source IN ('manual', 'package_json', 'makefile', 'procfile', 'docker_compose', 'detected')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS skills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    content TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'global' CHECK (scope IN ('global', 'project')),
    project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
    agent_targets TEXT DEFAULT '["claude","codex","cursor-agent"]',
    enabled INTEGER DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (slug, scope, project_id)
);

CREATE TABLE IF NOT EXISTS mcp_servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    command TEXT NOT NULL,
    args TEXT DEFAULT '[]',
    env TEXT DEFAULT '{}',
    scope TEXT NOT NULL DEFAULT 'global' CHECK (scope IN ('global', 'project')),
    project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
    enabled INTEGER DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS scratch_sessions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    prompt TEXT NOT NULL,
    agent_cli TEXT NOT NULL,
    model TEXT NOT NULL,
    identity_id TEXT REFERENCES identities(id),
    status TEXT NOT NULL DEFAULT 'running',
    started_at INTEGER NOT NULL,
    ended_at INTEGER
);

CREATE TABLE IF NOT EXISTS project_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    color TEXT DEFAULT '#6366f1',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS project_group_members (
    group_id TEXT NOT NULL REFERENCES project_groups(id) ON DELETE CASCADE,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    sort_order INTEGER DEFAULT 0,
    PRIMARY KEY (group_id, project_id)
);

CREATE TABLE IF NOT EXISTS context_manifests (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    content TEXT NOT NULL,
    token_count INTEGER DEFAULT 0,
    generated_by TEXT DEFAULT 'auto' CHECK (generated_by IN ('auto', 'agent', 'manual')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (project_id)
);

CREATE TABLE IF NOT EXISTS token_usage (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    estimated_cost_usd REAL DEFAULT 0,
    model TEXT NOT NULL,
    recorded_at INTEGER NOT NULL
);

-- scope_id names a session, workstream or identity; it has no foreign key
-- because it may point into any of the three tables.
CREATE TABLE IF NOT EXISTS token_budgets (
    id TEXT PRIMARY KEY,
    scope TEXT NOT NULL CHECK (scope IN ('session', 'workstream', 'identity')),
    scope_id TEXT NOT NULL,
    max_input_tokens INTEGER,
    max_output_tokens INTEGER,
    max_cost_usd REAL,
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_workstreams_project ON workstreams(project_id);
CREATE INDEX IF NOT EXISTS idx_sessions_workstream ON sessions(workstream_id);
CREATE INDEX IF NOT EXISTS idx_session_events_session ON session_events(session_id);
CREATE INDEX IF NOT EXISTS idx_session_events_type ON session_events(type);
CREATE INDEX IF NOT EXISTS idx_skills_scope ON skills(scope, project_id);
CREATE INDEX IF NOT EXISTS idx_mcp_servers_scope ON mcp_servers(scope, project_id);
CREATE INDEX IF NOT EXISTS idx_project_group_members_project ON project_group_members(project_id);
CREATE INDEX IF NOT EXISTS idx_token_usage_session ON token_usage(session_id);
CREATE INDEX IF NOT EXISTS idx_context_manifests_project ON context_manifests(project_id);
