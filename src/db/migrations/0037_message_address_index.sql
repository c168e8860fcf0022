-- A contact's mail is found by a text test on the From and To address lists of every message, which read all of
-- a million messages for one page. Every address of those two lists is kept here, lowered as the test lowers
-- it, so the test runs only on the messages that name one of the contact's addresses. An address list that is
-- not readable JSON is kept under the empty address, so such a message stays a candidate of every contact, as
-- the text test could still find it. A message's rows are replaced with its lists and go with it.
CREATE TABLE IF NOT EXISTS message_addresses (
    message_id TEXT NOT NULL,
    email TEXT NOT NULL,
    PRIMARY KEY (message_id, email)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_message_addresses_email ON message_addresses(email);
-- Every "...email" member of both lists at any depth (a group's members too), as the text test finds them; read
-- for one message, each part is a look-up by the message's key.
CREATE VIEW IF NOT EXISTS message_address_keys AS
    SELECT m.id AS message_id, lower(t.value) AS email
        FROM messages m, json_tree(CASE WHEN json_valid(m.from_addr) THEN m.from_addr END) t
        WHERE t.key LIKE '%email' AND t.type = 'text'
    UNION ALL
    SELECT m.id, lower(t.value) FROM messages m, json_tree(CASE WHEN json_valid(m.to_addr) THEN m.to_addr END) t
        WHERE t.key LIKE '%email' AND t.type = 'text'
    UNION ALL
    SELECT m.id, '' FROM messages m
        WHERE (m.from_addr IS NOT NULL AND NOT json_valid(m.from_addr)) OR (m.to_addr IS NOT NULL AND NOT json_valid(m.to_addr));
CREATE TRIGGER IF NOT EXISTS message_addresses_ai AFTER INSERT ON messages BEGIN
    INSERT OR IGNORE INTO message_addresses (message_id, email)
        SELECT message_id, email FROM message_address_keys WHERE message_id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS message_addresses_au AFTER UPDATE OF id, from_addr, to_addr ON messages
    WHEN old.id IS NOT new.id OR old.from_addr IS NOT new.from_addr OR old.to_addr IS NOT new.to_addr BEGIN
    DELETE FROM message_addresses WHERE message_id = old.id;
    INSERT OR IGNORE INTO message_addresses (message_id, email)
        SELECT message_id, email FROM message_address_keys WHERE message_id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS message_addresses_ad AFTER DELETE ON messages BEGIN
    DELETE FROM message_addresses WHERE message_id = old.id;
END;
INSERT OR IGNORE INTO message_addresses (message_id, email) SELECT message_id, email FROM message_address_keys;
