-- A search count needs, per matched index row, only its message, that message's account and conversation, and
-- whether the message lies in a folder a search without a folder searches (any but trash, junk and drafts). Read
-- from the content rows (wide: the whole text), the messages and the folder rows (a random seek each per match), a
-- common term costs seconds at a million messages. This narrow copy is keyed by the index row's id, so a count walks
-- it in the order the index returns its matches. Triggers keep it equal to what it copies, in the writing
-- transaction itself: the content rows, the messages' account and conversation (a thread merge moves messages to
-- another conversation), the folder rows of each message and the type of each folder.
CREATE TABLE IF NOT EXISTS search_thread_keys (
    content_rowid INTEGER PRIMARY KEY,
    message_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    in_searched_folder INTEGER NOT NULL
);

-- The folder rows a search without a folder searches: every folder but a trash, junk or drafts one (the search's
-- own test). One message has a row here per such folder.
CREATE VIEW IF NOT EXISTS searched_folder_rows AS
SELECT mb.message_id, mb.folder_id FROM message_bridge mb JOIN folders fb ON fb.id = mb.folder_id
WHERE fb.folder_type IS NULL OR LOWER(fb.folder_type) NOT IN ('trash', 'junk', 'drafts');

-- The copy of rows already written reads the messages once in their stored order and sorts their keys by id, then
-- walks those in id order: each one's content rows and folder rows are then read in index order too, and the rows
-- go in by index row id. Looking each content row's message up instead costs a random page per row (half a minute
-- at a million messages).
CREATE TEMP TABLE IF NOT EXISTS _search_keys_messages (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    thread_id TEXT NOT NULL
) WITHOUT ROWID;

INSERT OR REPLACE INTO temp._search_keys_messages (id, account_id, thread_id)
SELECT id, account_id, thread_id FROM messages ORDER BY +id;

INSERT OR REPLACE INTO search_thread_keys (content_rowid, message_id, account_id, thread_id, in_searched_folder)
SELECT c.rowid, t.id, t.account_id, t.thread_id,
       EXISTS (SELECT 1 FROM searched_folder_rows r WHERE r.message_id = t.id)
FROM temp._search_keys_messages t CROSS JOIN messages_fts_content c ON c.message_id = t.id
ORDER BY c.rowid;

DROP TABLE temp._search_keys_messages;

CREATE TRIGGER IF NOT EXISTS search_thread_keys_ai AFTER INSERT ON messages_fts_content
BEGIN
    INSERT OR REPLACE INTO search_thread_keys (content_rowid, message_id, account_id, thread_id, in_searched_folder)
    SELECT NEW.rowid, m.id, m.account_id, m.thread_id,
           EXISTS (SELECT 1 FROM searched_folder_rows r WHERE r.message_id = m.id)
    FROM messages m WHERE m.id = NEW.message_id;
END;

CREATE TRIGGER IF NOT EXISTS search_thread_keys_ad AFTER DELETE ON messages_fts_content
BEGIN
    DELETE FROM search_thread_keys WHERE content_rowid = OLD.rowid;
END;

CREATE TRIGGER IF NOT EXISTS search_thread_keys_au AFTER UPDATE OF rowid, message_id ON messages_fts_content
BEGIN
    DELETE FROM search_thread_keys WHERE content_rowid = OLD.rowid;
    INSERT OR REPLACE INTO search_thread_keys (content_rowid, message_id, account_id, thread_id, in_searched_folder)
    SELECT NEW.rowid, m.id, m.account_id, m.thread_id,
           EXISTS (SELECT 1 FROM searched_folder_rows r WHERE r.message_id = m.id)
    FROM messages m WHERE m.id = NEW.message_id;
END;

CREATE TRIGGER IF NOT EXISTS messages_search_thread_keys_au AFTER UPDATE OF account_id, thread_id ON messages
WHEN NEW.account_id IS NOT OLD.account_id OR NEW.thread_id IS NOT OLD.thread_id
BEGIN
    UPDATE search_thread_keys SET account_id = NEW.account_id, thread_id = NEW.thread_id
    WHERE content_rowid IN (SELECT rowid FROM messages_fts_content WHERE message_id = NEW.id);
END;

-- A folder row added, removed or moved: the message's answer is read again from its folder rows as they now are.
CREATE TRIGGER IF NOT EXISTS bridge_search_thread_keys_ai AFTER INSERT ON message_bridge
BEGIN
    UPDATE search_thread_keys SET in_searched_folder =
        EXISTS (SELECT 1 FROM searched_folder_rows r WHERE r.message_id = NEW.message_id)
    WHERE content_rowid IN (SELECT rowid FROM messages_fts_content WHERE message_id = NEW.message_id);
END;

CREATE TRIGGER IF NOT EXISTS bridge_search_thread_keys_ad AFTER DELETE ON message_bridge
BEGIN
    UPDATE search_thread_keys SET in_searched_folder =
        EXISTS (SELECT 1 FROM searched_folder_rows r WHERE r.message_id = OLD.message_id)
    WHERE content_rowid IN (SELECT rowid FROM messages_fts_content WHERE message_id = OLD.message_id);
END;

CREATE TRIGGER IF NOT EXISTS bridge_search_thread_keys_au AFTER UPDATE OF message_id, folder_id ON message_bridge
BEGIN
    UPDATE search_thread_keys SET in_searched_folder =
        EXISTS (SELECT 1 FROM searched_folder_rows r WHERE r.message_id = search_thread_keys.message_id)
    WHERE content_rowid IN (SELECT rowid FROM messages_fts_content WHERE message_id IN (OLD.message_id, NEW.message_id));
END;

CREATE TRIGGER IF NOT EXISTS folders_search_thread_keys_au AFTER UPDATE OF folder_type ON folders
WHEN (OLD.folder_type IS NULL OR LOWER(OLD.folder_type) NOT IN ('trash', 'junk', 'drafts'))
     IS NOT (NEW.folder_type IS NULL OR LOWER(NEW.folder_type) NOT IN ('trash', 'junk', 'drafts'))
BEGIN
    UPDATE search_thread_keys SET in_searched_folder =
        EXISTS (SELECT 1 FROM searched_folder_rows r WHERE r.message_id = search_thread_keys.message_id)
    WHERE content_rowid IN (SELECT c.rowid FROM message_bridge b JOIN messages_fts_content c ON c.message_id = b.message_id
                            WHERE b.folder_id = NEW.id);
END;
