-- The Google pass's clean-ups walk indexes instead of the calendar's rows. Occurrences whose series is gone are
-- found among a calendar's exception rows alone; whether a series still has an instance after the cut-off is
-- answered from the instances' event and end, without reading an instance row. The (begin_time, end_time) index
-- is the leading part of the window index and served no query the window index does not, while every instance
-- written paid for it.
CREATE INDEX IF NOT EXISTS idx_events_exception_rows ON events(calendar_id, uid) WHERE recurrence_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_instances_event_end ON instances(event_id, end_time);
DROP INDEX IF EXISTS idx_instances_event;
DROP INDEX IF EXISTS idx_instances_range;
