CREATE INDEX IF NOT EXISTS idx_messages_gmail_internal_date
    ON messages(account_id, internal_date DESC, remote_id DESC)
    WHERE remote_id IS NOT NULL AND internal_date IS NOT NULL;
