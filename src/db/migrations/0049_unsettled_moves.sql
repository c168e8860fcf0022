-- A move whose answer could not be told (none came, a 207, a 5xx) and whose look at both places could not tell
-- either: the server may hold the item at `target_url` while its rows keep the old address. A delete that then
-- meets 404 at the old address looks there before it counts as done. A move that lands, or a look that tells,
-- removes the record. One per item: an event series or a to-do, by the calendar its rows are in and its UID.
CREATE TABLE unsettled_moves (
  calendar_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  target_url TEXT NOT NULL,
  PRIMARY KEY (calendar_id, uid)
);
