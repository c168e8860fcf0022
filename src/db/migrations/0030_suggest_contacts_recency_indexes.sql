-- The recipient field asks the learned addresses on every keystroke, and the received feed never trims them, so an
-- account can hold a million rows. Newest-first walks stop at the page's limit instead of sorting the account:
-- the empty field reads only the sent-to rows in their own order, a typed text tests rows newest first.
CREATE INDEX IF NOT EXISTS idx_suggest_contacts_sent_recency ON suggest_contacts(account_id, COALESCE(last_sent_at, last_used_at))
    WHERE source IN ('sent', 'both');
CREATE INDEX IF NOT EXISTS idx_suggest_contacts_used_recency ON suggest_contacts(account_id, last_used_at);
