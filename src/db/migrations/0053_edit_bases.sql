-- The server's text of the version an unsent edit was made on (its base): after a 412 on a resource several items
-- share, a copy whose part of the item is still that text was changed only in another item's part, and the edit or
-- delete goes onto it instead of giving way. Kept by the store itself, so that no writer can forget it: taken from
-- the clean row the edit turned dirty, kept while the row stays dirty, gone once the row is clean again, and gone
-- when the version the edit goes over moves on without the row turning clean (that version's text is not known here).
ALTER TABLE events ADD COLUMN base_ical TEXT;
ALTER TABLE todos ADD COLUMN base_ical TEXT;
CREATE TRIGGER IF NOT EXISTS events_base_taken AFTER UPDATE OF dirty ON events
WHEN OLD.dirty = 0 AND NEW.dirty = 1
BEGIN
    UPDATE events SET base_ical = OLD.ical_data WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS events_base_dropped AFTER UPDATE OF dirty, last_known_etag ON events
WHEN NEW.base_ical IS NOT NULL AND (NEW.dirty = 0 OR (OLD.dirty = 1 AND NEW.last_known_etag IS NOT OLD.last_known_etag))
BEGIN
    UPDATE events SET base_ical = NULL WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS todos_base_taken AFTER UPDATE OF dirty ON todos
WHEN OLD.dirty = 0 AND NEW.dirty = 1
BEGIN
    UPDATE todos SET base_ical = OLD.ical_data WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS todos_base_dropped AFTER UPDATE OF dirty, last_known_etag ON todos
WHEN NEW.base_ical IS NOT NULL AND (NEW.dirty = 0 OR (OLD.dirty = 1 AND NEW.last_known_etag IS NOT OLD.last_known_etag))
BEGIN
    UPDATE todos SET base_ical = NULL WHERE id = NEW.id;
END;
