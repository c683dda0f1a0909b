-- Written for every active workstream on each checkpoint tick and cleared at
-- a clean exit: a heartbeat left standing at start-up means a crash.
ALTER TABLE workstreams ADD COLUMN last_heartbeat_at INTEGER;
