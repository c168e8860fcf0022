-- The calendar view lists the instances that meet a window. Led by the start time and carrying every column of
-- instances the listing reads, this index lets it walk the starts before the window's end, drop the ones that end
-- before its start without reading a table row, and come out in start order; only the instances listed look their
-- event up. Walking from the account's events instead reads every instance of each series.
CREATE INDEX IF NOT EXISTS idx_instances_window ON instances(begin_time, end_time, event_id, exception_event_id, recurrence_id);
