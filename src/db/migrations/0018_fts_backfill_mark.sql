-- The start-up backfill of the search index scans every message when it cannot tell that nothing is missing. It
-- keeps one row here once a pass has run to its end without a failure, and the row goes whenever a content row is
-- deleted while its message stays (a rebuild, an account reset, a draft dropped from search), which is how a
-- message loses its index entry. A message saved without its entry is caught by the counts the backfill compares.
CREATE TABLE IF NOT EXISTS fts_backfill_mark (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    complete INTEGER NOT NULL DEFAULT 0
);

CREATE TRIGGER IF NOT EXISTS fts_backfill_mark_clear AFTER DELETE ON messages_fts_content
WHEN EXISTS (SELECT 1 FROM messages WHERE id = old.message_id)
BEGIN
    DELETE FROM fts_backfill_mark;
END;
