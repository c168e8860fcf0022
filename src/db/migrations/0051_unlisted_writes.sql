-- Writes of the program's own (PUT, DELETE, MOVE) sent to a collection since the version stored with it was read:
-- while above 0 the stored version describes a state the program no longer holds, and the next pull lists the
-- collection whatever version the server names. A pull takes away the writes it saw before it read.
ALTER TABLE calendars ADD COLUMN unlisted_writes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE address_books ADD COLUMN unlisted_writes INTEGER NOT NULL DEFAULT 0;
