-- Unused: it once kept the texts an ended run sent without an answer, and a pull deleted a new member holding one.
-- A copy holding a text of ours is no proof of a leftover (another client's move back or restore writes one too), so
-- nothing reads or writes the table any more; the migration stays, for stores that ran it and new ones agree.
CREATE TABLE stray_texts (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_kind TEXT NOT NULL,
  collection_id TEXT NOT NULL,
  text TEXT NOT NULL,
  until TEXT NOT NULL
);
CREATE INDEX stray_texts_collection ON stray_texts (collection_kind, collection_id);
