-- Every calendar pass clears the tombstones the server has acknowledged. Only the deleted rows are indexed, so that
-- clearing them reads those rows and not every event and to-do of the store.
CREATE INDEX IF NOT EXISTS idx_events_tombstones ON events(dirty) WHERE deleted = 1;
CREATE INDEX IF NOT EXISTS idx_todos_tombstones ON todos(dirty) WHERE deleted = 1;
