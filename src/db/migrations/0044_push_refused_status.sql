-- The HTTP status with which a server refused a row's version for good, kept beside push_status so that a row still
-- says after a restart why it was not sent. Read only while push_status says the row was refused.
ALTER TABLE events ADD COLUMN push_refused_status INTEGER;
ALTER TABLE todos ADD COLUMN push_refused_status INTEGER;
ALTER TABLE raw_contacts ADD COLUMN push_refused_status INTEGER;
