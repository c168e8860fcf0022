-- The sync token a collection's last whole pull left, with the ctag it was stored beside: a token is good only while
-- the collection's ctag is still that one, so whatever clears or replaces the ctag (a calendar switched off, a repair
-- that asks for a full read) makes the next pull list every member again. Kept in the row, a restart no longer costs
-- a listing of every member. The Google calendars' own `sync_token` is a different kind of token and stays apart.
ALTER TABLE calendars ADD COLUMN dav_sync_token TEXT;
ALTER TABLE calendars ADD COLUMN dav_sync_token_ctag TEXT;
ALTER TABLE address_books ADD COLUMN dav_sync_token TEXT;
ALTER TABLE address_books ADD COLUMN dav_sync_token_ctag TEXT;
