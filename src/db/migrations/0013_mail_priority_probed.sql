ALTER TABLE messages ADD COLUMN priority_probed INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_messages_priority_unprobed ON messages(account_id, date DESC) WHERE priority_probed = 0;
