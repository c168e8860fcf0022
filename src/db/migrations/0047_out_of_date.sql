-- Set when the server holds a newer copy of the row that the program could not read: the stored copy is out of
-- date, apart from its push state, until a read of the server's copy replaces it.
ALTER TABLE events ADD COLUMN out_of_date INTEGER NOT NULL DEFAULT 0;
ALTER TABLE todos ADD COLUMN out_of_date INTEGER NOT NULL DEFAULT 0;
ALTER TABLE raw_contacts ADD COLUMN out_of_date INTEGER NOT NULL DEFAULT 0;
