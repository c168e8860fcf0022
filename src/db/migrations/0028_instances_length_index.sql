-- The calendar view's listing bounds the starts it walks from both sides: an instance that meets a window starts
-- no earlier than the window's start less the account's longest instance. This index finds that longest instance
-- (and whether a stored time cannot be read as one) without reading every instance.
CREATE INDEX IF NOT EXISTS idx_instances_length ON instances((julianday(end_time) - julianday(begin_time)));
