-- An alternate configuration folder of the credential's agent tool.
ALTER TABLE provider_credentials ADD COLUMN config_dir TEXT;
