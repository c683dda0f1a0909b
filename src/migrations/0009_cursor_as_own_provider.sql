-- The migrator turns foreign-key enforcement off around every migration;
-- these two pragmas are no-ops inside its transaction.
PRAGMA foreign_keys = OFF;

-- Cursor is a provider again. The config_dir and remediation_cmd columns
-- move in front of the timestamps.
CREATE TABLE provider_credentials_new (
    id TEXT PRIMARY KEY,
    identity_id TEXT NOT NULL REFERENCES identities(id) ON DELETE CASCADE,
    provider TEXT NOT NULL CHECK (provider IN ('anthropic', 'openai', 'google', 'openrouter', 'bedrock', 'cursor')),
    auth_type TEXT NOT NULL CHECK (auth_type IN ('api_key', 'oauth', 'detected', 'aws_profile', 'codex_oauth')),
    vault_ref TEXT NOT NULL DEFAULT '',
    refresh_vault_ref TEXT,
    org_id TEXT,
    display_name TEXT NOT NULL,
    available_models TEXT DEFAULT '[]',
    aws_profile_name TEXT,
    aws_region TEXT,
    token_expires_at INTEGER,
    config_dir TEXT,
    remediation_cmd TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

-- Cursor logins were stored as anthropic credentials named "Cursor ...".
INSERT INTO provider_credentials_new (
    id, identity_id, provider, auth_type, vault_ref, refresh_vault_ref, org_id,
    display_name, available_models, aws_profile_name, aws_region, token_expires_at,
    config_dir, remediation_cmd, created_at, updated_at
)
SELECT
    id, identity_id,
    CASE WHEN provider = 'anthropic' AND display_name LIKE 'Cursor%' THEN 'cursor' ELSE provider END,
    auth_type, vault_ref, refresh_vault_ref, org_id,
    display_name, available_models, aws_profile_name, aws_region, token_expires_at,
    config_dir, remediation_cmd, created_at, updated_at
FROM provider_credentials;

DROP TABLE provider_credentials;

ALTER TABLE provider_credentials_new RENAME TO provider_credentials;

-- Workstreams: the archived status and the cursor and opencode tools.
CREATE TABLE workstreams_new (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused', 'complete', 'error', 'archived')),
    worktree_path TEXT,
    branch_name TEXT,
    identity_id TEXT REFERENCES identities(id),
    model_override TEXT,
    agent_cli TEXT DEFAULT 'claude' CHECK (agent_cli IN ('claude', 'codex', 'cursor', 'opencode')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

INSERT INTO workstreams_new (
    id, project_id, name, description, status, worktree_path, branch_name,
    identity_id, model_override, agent_cli, created_at, updated_at
)
SELECT
    id, project_id, name, description, status, worktree_path, branch_name,
    identity_id, model_override, agent_cli, created_at, updated_at
FROM workstreams;

DROP TABLE workstreams;

ALTER TABLE workstreams_new RENAME TO workstreams;

CREATE INDEX idx_workstreams_project ON workstreams(project_id);

-- Projects: the cursor and opencode tools as defaults.
CREATE TABLE projects_new (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    default_identity_id TEXT REFERENCES identities(id),
    default_agent_cli TEXT DEFAULT 'claude' CHECK (default_agent_cli IN ('claude', 'codex', 'cursor', 'opencode')),
    credential_map TEXT DEFAULT '{}',
    model_map TEXT DEFAULT '{}',
    dev_command TEXT,
    dev_port INTEGER,
    dev_detected_from TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

INSERT INTO projects_new (
    id, name, path, default_identity_id, default_agent_cli, credential_map, model_map,
    dev_command, dev_port, dev_detected_from, created_at, updated_at
)
SELECT
    id, name, path, default_identity_id, default_agent_cli, credential_map, model_map,
    dev_command, dev_port, dev_detected_from, created_at, updated_at
FROM projects;

DROP TABLE projects;

ALTER TABLE projects_new RENAME TO projects;

PRAGMA foreign_keys = ON;
