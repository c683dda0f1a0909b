-- How a workstream is isolated from the project checkout.
ALTER TABLE workstreams ADD COLUMN isolation_mode TEXT NOT NULL DEFAULT 'worktree';
