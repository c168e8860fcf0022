-- The composer's pickers keep every contact's place in the search order in memory, so that a common typed text
-- with thousands of hits is ordered without reading each hit's row. That copy must be read again whenever a
-- contact is added, removed or changes in a column the order or the search's filter reads; the counter below is
-- moved by every such change in the writing transaction itself, so a reader sees the change and the new count
-- together. The order is read along its own index, which holds every column that reading needs.
CREATE TABLE IF NOT EXISTS contact_picker_changes (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL
);
INSERT OR IGNORE INTO contact_picker_changes (id, version) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS contact_picker_changes_insert AFTER INSERT ON raw_contacts BEGIN
    UPDATE contact_picker_changes SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS contact_picker_changes_delete AFTER DELETE ON raw_contacts BEGIN
    UPDATE contact_picker_changes SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS contact_picker_changes_update
    AFTER UPDATE OF id, address_book_id, display_name, sort_key, has_email, deleted ON raw_contacts
    WHEN old.id IS NOT new.id OR old.address_book_id IS NOT new.address_book_id
      OR old.display_name IS NOT new.display_name OR old.sort_key IS NOT new.sort_key
      OR old.has_email IS NOT new.has_email OR old.deleted IS NOT new.deleted BEGIN
    UPDATE contact_picker_changes SET version = version + 1 WHERE id = 1;
END;
CREATE INDEX IF NOT EXISTS idx_raw_contacts_picker_order
    ON raw_contacts(COALESCE(sort_key, display_name) COLLATE NOCASE, id, address_book_id, deleted, has_email)
    WHERE deleted = 0 AND has_email = 1;
