-- Recipient names are resolved per address against the organisation chart and the shared address book, so both
-- look-ups must answer from an index: the chart's account addresses lowered, every address of a chart user's
-- stored list in a side table kept by triggers (whatever writes the users), and the cached company contacts'
-- lowered primary address outside the trash. Addresses are lowered by the database, as the look-up lowers them.
CREATE INDEX IF NOT EXISTS idx_orgchart_users_account_lower ON orgchart_users(LOWER(account));

CREATE TABLE IF NOT EXISTS orgchart_user_addresses (
    address TEXT NOT NULL,
    user_id TEXT NOT NULL REFERENCES orgchart_users(id) ON DELETE CASCADE,
    PRIMARY KEY (address, user_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_orgchart_user_addresses_user ON orgchart_user_addresses(user_id);

CREATE TRIGGER IF NOT EXISTS orgchart_user_addresses_insert AFTER INSERT ON orgchart_users BEGIN
    INSERT OR IGNORE INTO orgchart_user_addresses (address, user_id)
        SELECT LOWER(json_extract(je.value, '$.address')), NEW.id
        FROM json_each(CASE WHEN json_valid(NEW.emails_json) AND json_type(NEW.emails_json) = 'array'
                            THEN NEW.emails_json ELSE '[]' END) AS je
        WHERE je.type = 'object' AND json_type(je.value, '$.address') = 'text';
END;

CREATE TRIGGER IF NOT EXISTS orgchart_user_addresses_update AFTER UPDATE OF id, emails_json ON orgchart_users BEGIN
    DELETE FROM orgchart_user_addresses WHERE user_id = OLD.id;
    INSERT OR IGNORE INTO orgchart_user_addresses (address, user_id)
        SELECT LOWER(json_extract(je.value, '$.address')), NEW.id
        FROM json_each(CASE WHEN json_valid(NEW.emails_json) AND json_type(NEW.emails_json) = 'array'
                            THEN NEW.emails_json ELSE '[]' END) AS je
        WHERE je.type = 'object' AND json_type(je.value, '$.address') = 'text';
END;

INSERT OR IGNORE INTO orgchart_user_addresses (address, user_id)
    SELECT LOWER(json_extract(je.value, '$.address')), u.id
    FROM orgchart_users u, json_each(CASE WHEN json_valid(u.emails_json) AND json_type(u.emails_json) = 'array'
                                          THEN u.emails_json ELSE '[]' END) AS je
    WHERE je.type = 'object' AND json_type(je.value, '$.address') = 'text';

CREATE INDEX IF NOT EXISTS idx_shared_contacts_primary_email_lower ON shared_contacts(LOWER(primary_email))
    WHERE deleted = 0;
