-- The texts sent for a resource whose answers never came, kept once per resource (a series' rows share one resource)
-- and every one of them, oldest first, until an answer or a read of the server's copy settles them: a later 412
-- meeting any of them on the server is our own write, not a conflict. `rows_kind` and the two key texts name the
-- rows the resource writes: an event series (calendar id, UID), a to-do or a contact (its id, '').
CREATE TABLE unanswered_texts (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  rows_kind TEXT NOT NULL,
  first_key TEXT NOT NULL,
  second_key TEXT NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX unanswered_texts_resource ON unanswered_texts (rows_kind, first_key, second_key, seq);
INSERT INTO unanswered_texts (rows_kind, first_key, second_key, text)
  SELECT 'event_series', calendar_id, uid, MIN(unanswered_put) FROM events WHERE unanswered_put IS NOT NULL
  GROUP BY calendar_id, uid;
INSERT INTO unanswered_texts (rows_kind, first_key, second_key, text)
  SELECT 'todo', id, '', unanswered_put FROM todos WHERE unanswered_put IS NOT NULL;
INSERT INTO unanswered_texts (rows_kind, first_key, second_key, text)
  SELECT 'contact', id, '', unanswered_put FROM raw_contacts WHERE unanswered_put IS NOT NULL;
UPDATE events SET unanswered_put = NULL WHERE unanswered_put IS NOT NULL;
UPDATE todos SET unanswered_put = NULL WHERE unanswered_put IS NOT NULL;
UPDATE raw_contacts SET unanswered_put = NULL WHERE unanswered_put IS NOT NULL;
