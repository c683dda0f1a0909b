-- The detected dev command of a project, its port and where it came from.
ALTER TABLE projects ADD COLUMN dev_command TEXT;
ALTER TABLE projects ADD COLUMN dev_port INTEGER;
ALTER TABLE projects ADD COLUMN dev_detected_from TEXT;
