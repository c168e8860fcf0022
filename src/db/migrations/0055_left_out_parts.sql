-- Another client's copy of a resource of several items, beside an item's own resource in the same calendar, is read
-- only for its other UIDs: the UID whose row stands on the item's own resource keeps no row at the copy. The copy's
-- part of that UID is kept here by the pull that left it out (replaced at each read of the copy), so that a write of
-- the copy for another UID carries it, as the server holds it, rather than deleting another client's text unread; and
-- a pull that drops that UID's row reads the copy again.
CREATE TABLE left_out_parts (
  calendar_id TEXT NOT NULL,
  url TEXT NOT NULL,
  uid TEXT NOT NULL,
  part TEXT NOT NULL,
  PRIMARY KEY (calendar_id, url, uid)
);
