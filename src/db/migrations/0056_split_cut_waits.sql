-- The new series a split made names the row of the series the split ended, while that ended series' write has not
-- landed: the new series is not sent before it (both or neither on the server), and is dropped unsent when that
-- write is lost to another client's copy or refused for good. Cleared once either write lands.
ALTER TABLE events ADD COLUMN split_cut_id TEXT;
