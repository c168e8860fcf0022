-- A contact's search row is found by its key: contacts_fts can match raw_contact_id only by reading every row
-- (the column is UNINDEXED), so each contact records the rowid of its search row here. The key goes with the
-- contact. Rows written before are keyed from the search table once; an older duplicate row of a contact is
-- dropped, keeping the newest.
CREATE TABLE IF NOT EXISTS contacts_fts_keys (
    raw_contact_id TEXT PRIMARY KEY REFERENCES raw_contacts(id) ON DELETE CASCADE,
    fts_rowid INTEGER NOT NULL
);
INSERT OR REPLACE INTO contacts_fts_keys (raw_contact_id, fts_rowid)
    SELECT f.raw_contact_id, MAX(f.rowid) FROM contacts_fts f JOIN raw_contacts r ON r.id = f.raw_contact_id
    GROUP BY f.raw_contact_id;
DELETE FROM contacts_fts WHERE raw_contact_id IN (SELECT raw_contact_id FROM contacts_fts_keys)
    AND rowid NOT IN (SELECT fts_rowid FROM contacts_fts_keys);
-- The lookup by e-mail address compares the lowered address: an index on that expression answers it without
-- reading every e-mail row.
CREATE INDEX IF NOT EXISTS idx_raw_contacts_data_email_lower ON raw_contacts_data(mime_type, lower(data1));
