-- Every write of an account's events counted by the store itself: the calendar pass expands an account's series
-- again only when something of it was written since its last complete expansion, and no writer can forget to say
-- so (a row brought back without a new stamp counts as much as an edit).
CREATE TABLE IF NOT EXISTS event_writes (
    account_id TEXT PRIMARY KEY,
    writes INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS event_writes_ai AFTER INSERT ON events
BEGIN
    INSERT INTO event_writes (account_id, writes) VALUES (NEW.account_id, 1)
        ON CONFLICT (account_id) DO UPDATE SET writes = writes + 1;
END;
CREATE TRIGGER IF NOT EXISTS event_writes_au AFTER UPDATE ON events
BEGIN
    INSERT INTO event_writes (account_id, writes) VALUES (NEW.account_id, 1)
        ON CONFLICT (account_id) DO UPDATE SET writes = writes + 1;
    INSERT INTO event_writes (account_id, writes) SELECT OLD.account_id, 1 WHERE OLD.account_id IS NOT NEW.account_id
        ON CONFLICT (account_id) DO UPDATE SET writes = writes + 1;
END;
CREATE TRIGGER IF NOT EXISTS event_writes_ad AFTER DELETE ON events
BEGIN
    INSERT INTO event_writes (account_id, writes) VALUES (OLD.account_id, 1)
        ON CONFLICT (account_id) DO UPDATE SET writes = writes + 1;
END;
