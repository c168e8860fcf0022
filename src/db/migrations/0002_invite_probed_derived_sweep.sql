-- Marks rows whose list values (preview, invitation type) were derived, and indexes the rows still pending.
ALTER TABLE messages ADD COLUMN invite_probed INTEGER NOT NULL DEFAULT 0;
DROP INDEX IF EXISTS idx_messages_preview_sweep;
CREATE INDEX IF NOT EXISTS idx_messages_derived_sweep ON messages(account_id, date DESC)
    WHERE invite_probed = 0 AND body_prefetch_eligible = 0 AND body_fetched = 0;
