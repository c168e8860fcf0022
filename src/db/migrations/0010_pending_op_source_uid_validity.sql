-- Databases that recorded version 1 without the queue table get it first.
CREATE TABLE IF NOT EXISTS mail_pending_ops (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    message_id TEXT,
    op_kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    attempts INTEGER NOT NULL DEFAULT 0,
    last_attempt_at TEXT,
    last_error TEXT,
    lease_until TEXT
);
CREATE INDEX IF NOT EXISTS idx_mail_pending_ops_account ON mail_pending_ops(account_id, id);
ALTER TABLE mail_pending_ops ADD COLUMN source_uid_validity INTEGER;
ALTER TABLE messages ADD COLUMN imap_push_attempt TEXT;
