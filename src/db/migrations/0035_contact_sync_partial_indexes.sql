-- The contact passes select few rows out of large books: photos waiting for their upload, creates whose answer
-- is pending, and tombstones. Each selection reads its own small index instead of every row of the account.
CREATE INDEX IF NOT EXISTS idx_raw_contacts_photo_dirty ON raw_contacts(account_id) WHERE photo_dirty > 0;
CREATE INDEX IF NOT EXISTS idx_raw_contacts_create_marks ON raw_contacts(account_id, last_push_at)
  WHERE url IS NULL AND last_push_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_raw_contacts_tombstones ON raw_contacts(account_id) WHERE deleted = 1;
