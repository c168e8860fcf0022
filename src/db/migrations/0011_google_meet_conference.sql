ALTER TABLE events ADD COLUMN conference_json TEXT;
ALTER TABLE events ADD COLUMN conference_action TEXT;
ALTER TABLE events ADD COLUMN conference_request_id TEXT;
ALTER TABLE calendars ADD COLUMN supports_google_meet INTEGER NOT NULL DEFAULT 0;
-- Google event calendars are pulled in full again, task lists keep their cursors.
UPDATE calendars SET sync_token = NULL
WHERE calendar_type = 'event' AND account_id IN (SELECT id FROM accounts WHERE provider = 'gmail');
