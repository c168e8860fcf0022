-- The texts an ended run sent without an answer, kept for a while beyond their own settling (caldav/stray_texts):
-- a server that carried out such a create late, after the item's delete landed, brought the item back, and the next
-- pull deletes it again instead of storing it. `until` is a UTC time ("%Y-%m-%dT%H:%M:%SZ") after which it goes.
CREATE TABLE stray_texts (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_kind TEXT NOT NULL,
  collection_id TEXT NOT NULL,
  text TEXT NOT NULL,
  until TEXT NOT NULL
);
CREATE INDEX stray_texts_collection ON stray_texts (collection_kind, collection_id);
