-- Where an account's CalDAV and CardDAV services answered (the entry point that named the principal) and which
-- homes the principal named, kept with the account: the first passes after a restart list the homes at once instead
-- of walking the entry points and the principal again. `base_url` is the server the row was found on (another one
-- configured later finds nothing here); `found_at` is Unix seconds: a row serves a day, and a home listing that fails
-- or is redirected drops it.
CREATE TABLE IF NOT EXISTS dav_known_homes (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    base_url TEXT NOT NULL,
    bound_url TEXT NOT NULL,
    homes_json TEXT NOT NULL,
    found_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, kind)
);
