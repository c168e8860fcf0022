-- The lowered-address index holds e-mail rows only: the lookup names mime_type 'email' in its condition, and the
-- other kinds (phones, addresses, names, ...) only made every contact write rewrite index entries no query reads.
DROP INDEX IF EXISTS idx_raw_contacts_data_email_lower;
CREATE INDEX IF NOT EXISTS idx_raw_contacts_data_email_lower ON raw_contacts_data(mime_type, lower(data1))
    WHERE mime_type = 'email';
