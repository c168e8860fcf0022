-- Sender identities: when each source was fetched, Gmail send-as entries, aliases and group mail.
CREATE TABLE IF NOT EXISTS send_as_fetch_state (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    source TEXT NOT NULL,
    fetched_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, source)
);
CREATE TABLE IF NOT EXISTS gmail_send_as (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    email TEXT NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    is_primary INTEGER NOT NULL DEFAULT 0,
    is_default INTEGER NOT NULL DEFAULT 0,
    verification_status TEXT,
    signature TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL,
    PRIMARY KEY (account_id, email)
);
CREATE TABLE IF NOT EXISTS send_as_aliases (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    local_part TEXT NOT NULL,
    alias_id INTEGER,
    name TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL,
    PRIMARY KEY (account_id, kind, local_part)
);
CREATE INDEX IF NOT EXISTS idx_send_as_aliases_alias_id ON send_as_aliases(account_id, alias_id);
