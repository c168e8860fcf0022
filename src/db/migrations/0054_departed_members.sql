-- A clean row dropped because its member left its calendar's listing (another client moved it, or a move of ours
-- landed unseen): its resource's name and ETag, kept for a while, so that another calendar of the account that later
-- finds a member of that name and ETag beside another resource of the same UID (another client's import) knows which
-- of the two is the item, whichever calendar was pulled first.
CREATE TABLE departed_members (
  account_id TEXT NOT NULL,
  name TEXT NOT NULL,
  etag TEXT NOT NULL,
  departed_at TEXT NOT NULL,
  PRIMARY KEY (account_id, name, etag)
);
