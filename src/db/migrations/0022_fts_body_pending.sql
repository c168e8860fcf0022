-- Bodies saved on a first open whose text the search index has not taken in yet. The row is written in the body's
-- own transaction and removed in the one that indexes the text, so an end of the process in between leaves it for
-- the next start. It goes with its message. Searches take the waiting bodies in before they match.
CREATE TABLE IF NOT EXISTS fts_body_pending (
    message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE
) WITHOUT ROWID;
