-- A typed text found on only a few of an account's million learned addresses made the newest-first walk read
-- every row. Every three-character piece of the address and the name is indexed, so such a text is narrowed to
-- its few candidates first; rows written before are indexed once here. The index follows the table's own row ids,
-- which only a VACUUM would renumber (the program never runs one; one would have to be followed by a 'rebuild').
CREATE VIRTUAL TABLE IF NOT EXISTS suggest_contacts_fts USING fts5(
    email, display_name, content = 'suggest_contacts', tokenize = 'trigram'
);
CREATE TRIGGER IF NOT EXISTS suggest_contacts_fts_insert AFTER INSERT ON suggest_contacts BEGIN
    INSERT INTO suggest_contacts_fts (rowid, email, display_name) VALUES (new.rowid, new.email, new.display_name);
END;
CREATE TRIGGER IF NOT EXISTS suggest_contacts_fts_delete AFTER DELETE ON suggest_contacts BEGIN
    INSERT INTO suggest_contacts_fts (suggest_contacts_fts, rowid, email, display_name)
        VALUES ('delete', old.rowid, old.email, old.display_name);
END;
-- A recording rewrites the name with itself on most upserts: only a real change touches the index.
CREATE TRIGGER IF NOT EXISTS suggest_contacts_fts_update AFTER UPDATE OF email, display_name ON suggest_contacts
    WHEN old.email IS NOT new.email OR old.display_name IS NOT new.display_name BEGIN
    INSERT INTO suggest_contacts_fts (suggest_contacts_fts, rowid, email, display_name)
        VALUES ('delete', old.rowid, old.email, old.display_name);
    INSERT INTO suggest_contacts_fts (rowid, email, display_name) VALUES (new.rowid, new.email, new.display_name);
END;
INSERT INTO suggest_contacts_fts (suggest_contacts_fts) VALUES ('rebuild');
