-- The command a user can run when a credential fails validation.
ALTER TABLE provider_credentials ADD COLUMN remediation_cmd TEXT;
