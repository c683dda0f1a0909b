-- A cache of each provider's model list.
CREATE TABLE IF NOT EXISTS provider_models (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    capability_tags TEXT,
    last_fetched_at TEXT NOT NULL,
    UNIQUE (provider, model_id)
);
