ALTER TABLE attachments ADD COLUMN saved_path TEXT;
