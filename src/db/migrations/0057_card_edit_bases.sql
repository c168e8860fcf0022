-- A card's unsent edit keeps the server's text of the version it was made on, as events and to-dos do: after a 412
-- whose answer or read was lost, a copy holding every change the edit made over that text is another client's change
-- made after the edit landed, not a conflict that lost it. Kept and dropped by the store under the same rules.
ALTER TABLE raw_contacts ADD COLUMN base_vcard TEXT;
CREATE TRIGGER IF NOT EXISTS raw_contacts_base_taken AFTER UPDATE OF dirty ON raw_contacts
WHEN OLD.dirty = 0 AND NEW.dirty = 1
BEGIN
    UPDATE raw_contacts SET base_vcard = OLD.vcard_data WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS raw_contacts_base_dropped AFTER UPDATE OF dirty, last_known_etag ON raw_contacts
WHEN NEW.base_vcard IS NOT NULL AND (NEW.dirty = 0 OR (OLD.dirty = 1 AND NEW.last_known_etag IS NOT OLD.last_known_etag))
BEGIN
    UPDATE raw_contacts SET base_vcard = NULL WHERE id = NEW.id;
END;
