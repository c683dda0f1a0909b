-- The identity the captured tool session (cli_session_id) was started
-- under, written with it: '' when it ran under none, NULL in rows written
-- before this was kept (resumed as before, with no identity).
ALTER TABLE workstreams ADD COLUMN cli_session_identity TEXT;
