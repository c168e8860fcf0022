-- The text of an update whose answer never came (the program ended while it was on the wire), kept until an answer
-- settles it: when a later push then meets a 412, a server copy holding that text is our own write, not a conflict.
ALTER TABLE events ADD COLUMN unanswered_put TEXT;
ALTER TABLE todos ADD COLUMN unanswered_put TEXT;
ALTER TABLE raw_contacts ADD COLUMN unanswered_put TEXT;
