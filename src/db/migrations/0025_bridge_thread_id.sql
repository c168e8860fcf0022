-- The bridge keeps a copy of its message's conversation, as it keeps the date, so a folder's conversation count
-- walks an index of the folder's own (folder, conversation) pairs instead of looking every folder row's message up
-- by its text key (a random page per row: over a second for a large folder). Triggers keep the copy equal to the
-- message's current conversation: a folder row added or pointed at another message, and a thread merge that moves
-- messages to another conversation.
ALTER TABLE message_bridge ADD COLUMN thread_id TEXT;

-- Rows already written: the messages' conversations are read once in their stored order into a temporary table
-- keyed by message id, and the folder rows take theirs from it; looking each one up in the messages instead reads
-- a random page of that wide table per row.
CREATE TEMP TABLE IF NOT EXISTS _bridge_thread_ids (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL
) WITHOUT ROWID;

INSERT OR REPLACE INTO temp._bridge_thread_ids (id, thread_id) SELECT id, thread_id FROM messages ORDER BY +id;

UPDATE message_bridge SET thread_id = (SELECT t.thread_id FROM temp._bridge_thread_ids t WHERE t.id = message_bridge.message_id);

DROP TABLE temp._bridge_thread_ids;

CREATE INDEX IF NOT EXISTS idx_bridge_thread ON message_bridge(folder_id, thread_id);

-- The save paths write the copy with the row; any other writer's row gets it here.
CREATE TRIGGER IF NOT EXISTS bridge_thread_id_ai AFTER INSERT ON message_bridge
WHEN NEW.thread_id IS NOT (SELECT m.thread_id FROM messages m WHERE m.id = NEW.message_id)
BEGIN
    UPDATE message_bridge SET thread_id = (SELECT m.thread_id FROM messages m WHERE m.id = NEW.message_id)
    WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS bridge_thread_id_au AFTER UPDATE OF message_id ON message_bridge
BEGIN
    UPDATE message_bridge SET thread_id = (SELECT m.thread_id FROM messages m WHERE m.id = NEW.message_id)
    WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS messages_thread_id_au AFTER UPDATE OF thread_id ON messages
WHEN NEW.thread_id IS NOT OLD.thread_id
BEGIN
    UPDATE message_bridge SET thread_id = NEW.thread_id WHERE message_id = NEW.id;
END;
