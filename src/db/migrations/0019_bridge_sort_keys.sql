-- The bridge keeps copies of the sender and size sort keys, as it keeps the date, so a folder sorted by sender or
-- size walks an index of its own rows from the cursor instead of sorting the whole folder on every page. The sender
-- key is the list's own expression: the lower-cased display name, else the first address's name or address, else
-- the raw text. Triggers keep the copies equal to the message's current values.
ALTER TABLE message_bridge ADD COLUMN sort_from TEXT;
ALTER TABLE message_bridge ADD COLUMN sort_size INTEGER;

UPDATE message_bridge SET
    sort_from = (SELECT LOWER(COALESCE(NULLIF(m.from_name, ''),
        CASE WHEN json_valid(m.from_addr) THEN CASE WHEN json_type(m.from_addr) = 'array' THEN COALESCE(
            NULLIF(CASE WHEN json_type(m.from_addr, '$[0].name') = 'text' THEN json_extract(m.from_addr, '$[0].name') END, ''),
            NULLIF(CASE WHEN json_type(m.from_addr, '$[0].email') = 'text' THEN json_extract(m.from_addr, '$[0].email') END, ''),
            '') ELSE m.from_addr END ELSE m.from_addr END, ''))
        FROM messages m WHERE m.id = message_bridge.message_id),
    sort_size = (SELECT COALESCE(m.size, 0) FROM messages m WHERE m.id = message_bridge.message_id);

CREATE INDEX IF NOT EXISTS idx_bridge_sort_from ON message_bridge(folder_id, sort_from, message_id);
CREATE INDEX IF NOT EXISTS idx_bridge_sort_size ON message_bridge(folder_id, sort_size, message_id);

CREATE TRIGGER IF NOT EXISTS bridge_sort_keys_ai AFTER INSERT ON message_bridge
BEGIN
    UPDATE message_bridge SET
        sort_from = (SELECT LOWER(COALESCE(NULLIF(m.from_name, ''),
            CASE WHEN json_valid(m.from_addr) THEN CASE WHEN json_type(m.from_addr) = 'array' THEN COALESCE(
                NULLIF(CASE WHEN json_type(m.from_addr, '$[0].name') = 'text' THEN json_extract(m.from_addr, '$[0].name') END, ''),
                NULLIF(CASE WHEN json_type(m.from_addr, '$[0].email') = 'text' THEN json_extract(m.from_addr, '$[0].email') END, ''),
                '') ELSE m.from_addr END ELSE m.from_addr END, ''))
            FROM messages m WHERE m.id = NEW.message_id),
        sort_size = (SELECT COALESCE(m.size, 0) FROM messages m WHERE m.id = NEW.message_id)
    WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS bridge_sort_keys_au AFTER UPDATE OF message_id ON message_bridge
BEGIN
    UPDATE message_bridge SET
        sort_from = (SELECT LOWER(COALESCE(NULLIF(m.from_name, ''),
            CASE WHEN json_valid(m.from_addr) THEN CASE WHEN json_type(m.from_addr) = 'array' THEN COALESCE(
                NULLIF(CASE WHEN json_type(m.from_addr, '$[0].name') = 'text' THEN json_extract(m.from_addr, '$[0].name') END, ''),
                NULLIF(CASE WHEN json_type(m.from_addr, '$[0].email') = 'text' THEN json_extract(m.from_addr, '$[0].email') END, ''),
                '') ELSE m.from_addr END ELSE m.from_addr END, ''))
            FROM messages m WHERE m.id = NEW.message_id),
        sort_size = (SELECT COALESCE(m.size, 0) FROM messages m WHERE m.id = NEW.message_id)
    WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS messages_sort_keys_au AFTER UPDATE OF from_name, from_addr, size ON messages
WHEN NEW.from_name IS NOT OLD.from_name OR NEW.from_addr IS NOT OLD.from_addr OR NEW.size IS NOT OLD.size
BEGIN
    UPDATE message_bridge SET
        sort_from = LOWER(COALESCE(NULLIF(NEW.from_name, ''),
            CASE WHEN json_valid(NEW.from_addr) THEN CASE WHEN json_type(NEW.from_addr) = 'array' THEN COALESCE(
                NULLIF(CASE WHEN json_type(NEW.from_addr, '$[0].name') = 'text' THEN json_extract(NEW.from_addr, '$[0].name') END, ''),
                NULLIF(CASE WHEN json_type(NEW.from_addr, '$[0].email') = 'text' THEN json_extract(NEW.from_addr, '$[0].email') END, ''),
                '') ELSE NEW.from_addr END ELSE NEW.from_addr END, '')),
        sort_size = COALESCE(NEW.size, 0)
    WHERE message_id = NEW.id;
END;
