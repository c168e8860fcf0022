-- A Google task create whose answer was lost or unreadable: when it was sent and the body it carried. The task may
-- exist on Google all the same, so before the row is created again (or linked by the next pull) the list is
-- searched for a task holding that body; a definite answer clears it.
ALTER TABLE todos ADD COLUMN create_sent TEXT;
