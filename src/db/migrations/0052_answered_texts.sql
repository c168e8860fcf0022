-- A kept text the server answered with a success that named no version: it landed, so a later 412 over another
-- client's copy of the resource met a change made after ours, not an edit of ours lost to it.
ALTER TABLE unanswered_texts ADD COLUMN answered INTEGER NOT NULL DEFAULT 0;
