-- The flagged mailbox pages each included folder newest first and keeps flagged rows that are not deleted: through
-- the folder's sort index that is one table row per folder row walked, about ten for each flagged one. This index
-- holds only the rows the page keeps, in the page's order; its condition is the statement's own, so the planner
-- takes it whenever the statement asks for exactly those rows.
CREATE INDEX IF NOT EXISTS idx_bridge_flagged_sort ON message_bridge(folder_id, COALESCE(date, '') DESC, message_id DESC)
WHERE is_deleted = 0 AND is_flagged = 1;
