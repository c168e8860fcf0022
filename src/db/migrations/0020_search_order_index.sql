-- A search page over a large match set reads messages newest first and stops once it has its conversations. This
-- index gives that order, ties as the page breaks them (account, then conversation).
CREATE INDEX IF NOT EXISTS idx_messages_search_order ON messages(COALESCE(date, ''), account_id, thread_id);
