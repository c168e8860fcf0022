-- An encrypted page of 4096 bytes keeps 80 of them for its IV and HMAC, so a row of more than 3981 bytes does not
-- fit in one b-tree page. The search index writes its leaves at 4050 bytes by default: every leaf then spills into
-- an overflow page and each body saved writes, encrypts and later checkpoints more pages than its index needs.
-- Leaves of 3900 bytes (the writer overruns its size by a few dozen bytes at most) stay in one page. Leaves
-- already written keep their size and are read as before, and answers do not change.
INSERT INTO messages_fts (messages_fts, rank) VALUES ('pgsz', 3900);
