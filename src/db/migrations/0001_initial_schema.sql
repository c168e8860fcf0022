-- Base tables, in dependency order, each followed by its indexes and triggers.
-- Frozen: later changes come only as new numbered migrations.

CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL COLLATE NOCASE UNIQUE,
    display_name TEXT NOT NULL,
    provider TEXT NOT NULL DEFAULT 'imap',
    is_default INTEGER NOT NULL DEFAULT 0,
    is_main INTEGER NOT NULL DEFAULT 0,
    auth_type TEXT NOT NULL DEFAULT 'password',
    sync_interval_secs INTEGER NOT NULL DEFAULT 300,
    avatar_url TEXT,
    color TEXT,
    calendar_sync_enabled INTEGER NOT NULL DEFAULT 1,
    contact_sync_enabled INTEGER NOT NULL DEFAULT 1,
    mail_sync_enabled INTEGER NOT NULL DEFAULT 1,
    todo_sync_enabled INTEGER NOT NULL DEFAULT 1,
    calendar_user_address TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_accounts_single_default ON accounts(is_default) WHERE is_default = 1;
CREATE UNIQUE INDEX IF NOT EXISTS idx_accounts_single_main ON accounts(is_main) WHERE is_main = 1;

CREATE TABLE IF NOT EXISTS server_configs (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    server_type TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    security TEXT NOT NULL,
    username TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(account_id, server_type)
);

CREATE TABLE IF NOT EXISTS credentials (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    server_type TEXT NOT NULL,
    encrypted TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(account_id, server_type)
);

CREATE TABLE IF NOT EXISTS folders (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    full_path TEXT NOT NULL DEFAULT '',
    folder_type TEXT,
    folder_type_source TEXT,
    delimiter TEXT,
    flags TEXT,
    is_local INTEGER NOT NULL DEFAULT 0,
    total INTEGER NOT NULL DEFAULT 0,
    unread INTEGER NOT NULL DEFAULT 0,
    uid_validity INTEGER,
    uid_next INTEGER,
    highest_modseq INTEGER,
    fully_fetched INTEGER NOT NULL DEFAULT 0,
    sync_oldest_uid INTEGER,
    sync_last_uid INTEGER NOT NULL DEFAULT 0,
    sync_state TEXT NOT NULL DEFAULT 'idle',
    last_synced TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(account_id, full_path)
);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    message_id TEXT,
    in_reply_to TEXT,
    references_ TEXT,
    thread_id TEXT NOT NULL,
    subject TEXT,
    from_addr TEXT,
    from_name TEXT,
    to_addr TEXT,
    cc_addr TEXT,
    bcc_addr TEXT,
    date TEXT,
    sender_date TEXT,
    flags TEXT,
    is_read INTEGER NOT NULL DEFAULT 0,
    is_flagged INTEGER NOT NULL DEFAULT 0,
    is_answered INTEGER NOT NULL DEFAULT 0,
    is_draft INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    has_attachments INTEGER NOT NULL DEFAULT 0,
    preview TEXT,
    size INTEGER NOT NULL DEFAULT 0,
    auth_results TEXT,
    body_fetched INTEGER NOT NULL DEFAULT 0,
    body_prefetch_eligible INTEGER NOT NULL DEFAULT 1,
    sync_status TEXT NOT NULL DEFAULT 'synced',
    send_error TEXT,
    remote_id TEXT,
    gmail_draft_id TEXT,
    internal_date TEXT,
    gmail_category INTEGER NOT NULL DEFAULT 0,
    invite_type TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_account ON messages(account_id);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_remote ON messages(account_id, remote_id) WHERE remote_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_messages_sync ON messages(account_id, sync_status) WHERE sync_status != 'synced';
CREATE INDEX IF NOT EXISTS idx_messages_read ON messages(is_read) WHERE is_read = 0;
CREATE INDEX IF NOT EXISTS idx_messages_message_id ON messages(message_id);
CREATE INDEX IF NOT EXISTS idx_messages_in_reply_to ON messages(in_reply_to);

CREATE TABLE IF NOT EXISTS message_references (
    message_pk TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    ref_message_id TEXT NOT NULL,
    PRIMARY KEY (message_pk, ref_message_id)
);
CREATE INDEX IF NOT EXISTS idx_msg_refs_ref ON message_references(ref_message_id);

CREATE TABLE IF NOT EXISTS message_bridge (
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    uid INTEGER,
    remote_id TEXT,
    flags TEXT DEFAULT '[]',
    is_read INTEGER NOT NULL DEFAULT 0,
    is_flagged INTEGER NOT NULL DEFAULT 0,
    is_answered INTEGER NOT NULL DEFAULT 0,
    is_draft INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    flags_dirty INTEGER NOT NULL DEFAULT 0,
    date TEXT,
    PRIMARY KEY (message_id, folder_id),
    UNIQUE(folder_id, uid)
);
CREATE INDEX IF NOT EXISTS idx_bridge_mailbox ON message_bridge(folder_id, message_id);
CREATE INDEX IF NOT EXISTS idx_bridge_sort ON message_bridge(folder_id, COALESCE(date, '') DESC, message_id DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_bridge_folder_remote ON message_bridge(folder_id, remote_id) WHERE remote_id IS NOT NULL;

-- Both parents of a bridge row belong to one account.
CREATE TRIGGER IF NOT EXISTS bridge_account_bi BEFORE INSERT ON message_bridge
WHEN (SELECT account_id FROM messages WHERE id = NEW.message_id) != (SELECT account_id FROM folders WHERE id = NEW.folder_id)
BEGIN
    SELECT RAISE(ABORT, 'message_bridge account mismatch');
END;
CREATE TRIGGER IF NOT EXISTS bridge_account_bu BEFORE UPDATE OF message_id, folder_id ON message_bridge
WHEN (SELECT account_id FROM messages WHERE id = NEW.message_id) != (SELECT account_id FROM folders WHERE id = NEW.folder_id)
BEGIN
    SELECT RAISE(ABORT, 'message_bridge account mismatch');
END;
CREATE TRIGGER IF NOT EXISTS messages_bridge_account_bu BEFORE UPDATE OF account_id ON messages
WHEN EXISTS (SELECT 1 FROM message_bridge b JOIN folders f ON f.id = b.folder_id
             WHERE b.message_id = NEW.id AND f.account_id != NEW.account_id)
BEGIN
    SELECT RAISE(ABORT, 'message_bridge account mismatch');
END;
CREATE TRIGGER IF NOT EXISTS folders_bridge_account_bu BEFORE UPDATE OF account_id ON folders
WHEN EXISTS (SELECT 1 FROM message_bridge b JOIN messages m ON m.id = b.message_id
             WHERE b.folder_id = NEW.id AND m.account_id != NEW.account_id)
BEGIN
    SELECT RAISE(ABORT, 'message_bridge account mismatch');
END;

-- The bridge keeps a copy of the message date so folder lists sort within one table.
CREATE TRIGGER IF NOT EXISTS bridge_date_ai AFTER INSERT ON message_bridge
WHEN NEW.date IS NULL AND (SELECT date FROM messages WHERE id = NEW.message_id) IS NOT NULL
BEGIN
    UPDATE message_bridge SET date = (SELECT date FROM messages WHERE id = NEW.message_id)
    WHERE message_id = NEW.message_id AND folder_id = NEW.folder_id;
END;
CREATE TRIGGER IF NOT EXISTS messages_date_au AFTER UPDATE OF date ON messages
WHEN COALESCE(NEW.date, '') != COALESCE(OLD.date, '')
BEGIN
    UPDATE message_bridge SET date = NEW.date WHERE message_id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS mail_pending_ops (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    message_id TEXT,
    op_kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    attempts INTEGER NOT NULL DEFAULT 0,
    last_attempt_at TEXT,
    last_error TEXT,
    lease_until TEXT
);
CREATE INDEX IF NOT EXISTS idx_mail_pending_ops_account ON mail_pending_ops(account_id, id);

CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    filename TEXT,
    mime_type TEXT,
    size INTEGER,
    part_id TEXT,
    content_id TEXT,
    is_inline INTEGER NOT NULL DEFAULT 0,
    method TEXT,
    local_path TEXT,
    content BLOB,
    fetched INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);

CREATE TABLE IF NOT EXISTS message_bodies (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    html TEXT,
    text TEXT,
    is_loaded INTEGER NOT NULL DEFAULT 0,
    cid_resolved INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_message_bodies_message ON message_bodies(message_id);

CREATE TABLE IF NOT EXISTS calendars (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    color TEXT DEFAULT '#3B82F6',
    ctag TEXT,
    url TEXT NOT NULL,
    is_visible INTEGER NOT NULL DEFAULT 1,
    is_sync INTEGER NOT NULL DEFAULT 1,
    is_default INTEGER NOT NULL DEFAULT 0,
    sync_token TEXT,
    calendar_type TEXT NOT NULL DEFAULT 'mixed',
    access_level TEXT NOT NULL DEFAULT 'owner',
    is_shared INTEGER NOT NULL DEFAULT 0,
    is_shared_owner INTEGER NOT NULL DEFAULT 0,
    owner_email TEXT,
    timezone TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(id, account_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_calendars_account_url ON calendars(account_id, url);

CREATE TABLE IF NOT EXISTS events (
    id TEXT PRIMARY KEY,
    calendar_id TEXT NOT NULL REFERENCES calendars(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    uid TEXT NOT NULL,
    etag TEXT,
    url TEXT,
    summary TEXT,
    description TEXT,
    location TEXT,
    dtstart TEXT NOT NULL,
    dtend TEXT,
    all_day INTEGER NOT NULL DEFAULT 0,
    rrule TEXT,
    status TEXT DEFAULT 'confirmed',
    ical_data TEXT,
    alarms_json TEXT,
    self_partstat TEXT,
    duration TEXT,
    event_timezone TEXT,
    event_end_timezone TEXT,
    exdate TEXT,
    rdate TEXT,
    organizer TEXT,
    organizer_cn TEXT,
    color TEXT,
    transp TEXT DEFAULT 'OPAQUE',
    classification TEXT DEFAULT 'PUBLIC',
    sequence INTEGER DEFAULT 0,
    attendees_json TEXT NOT NULL DEFAULT '[]',
    ni_author_email TEXT,
    ni_author_cn TEXT,
    deleted INTEGER NOT NULL DEFAULT 0,
    dirty INTEGER NOT NULL DEFAULT 0,
    push_status TEXT,
    push_attempts INTEGER NOT NULL DEFAULT 0,
    last_push_at TEXT,
    last_known_etag TEXT,
    recurrence_id TEXT,
    original_event_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (calendar_id, account_id) REFERENCES calendars(id, account_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_events_calendar ON events(calendar_id, dtstart);
CREATE INDEX IF NOT EXISTS idx_events_account ON events(account_id);
CREATE INDEX IF NOT EXISTS idx_events_uid_recurrence ON events(uid, recurrence_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_events_uid_recurrence_unique ON events(calendar_id, uid, COALESCE(recurrence_id, ''));
CREATE INDEX IF NOT EXISTS idx_events_push_scan ON events(account_id, dirty, deleted);

CREATE TABLE IF NOT EXISTS instances (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL,
    begin_time TEXT NOT NULL,
    end_time TEXT NOT NULL,
    start_day INTEGER,
    end_day INTEGER,
    exception_event_id TEXT,
    recurrence_id TEXT,
    FOREIGN KEY (event_id) REFERENCES events(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_instances_event ON instances(event_id);
CREATE INDEX IF NOT EXISTS idx_instances_range ON instances(begin_time, end_time);

CREATE TABLE IF NOT EXISTS calendar_alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    event_id TEXT NOT NULL,
    event_uid TEXT NOT NULL,
    instance_begin TEXT NOT NULL,
    alarm_time TEXT NOT NULL,
    minutes INTEGER NOT NULL,
    state TEXT NOT NULL,
    snooze_until TEXT,
    fired_at TEXT,
    created_at TEXT NOT NULL,
    title TEXT,
    location TEXT,
    begin_time TEXT,
    all_day INTEGER NOT NULL DEFAULT 0,
    UNIQUE (account_id, event_uid, instance_begin, alarm_time)
);
CREATE INDEX IF NOT EXISTS idx_calendar_alerts_event ON calendar_alerts(event_id);
CREATE INDEX IF NOT EXISTS idx_calendar_alerts_account ON calendar_alerts(account_id);
CREATE INDEX IF NOT EXISTS idx_calendar_alerts_state ON calendar_alerts(state);

CREATE TABLE IF NOT EXISTS event_attachments (
    id TEXT PRIMARY KEY,
    event_id TEXT NOT NULL REFERENCES events(id) ON DELETE CASCADE,
    managed_id TEXT,
    filename TEXT,
    size INTEGER,
    fmttype TEXT,
    url TEXT,
    etag TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_event_attachments_event ON event_attachments(event_id);

CREATE TABLE IF NOT EXISTS todos (
    id TEXT PRIMARY KEY,
    calendar_id TEXT NOT NULL REFERENCES calendars(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    uid TEXT NOT NULL,
    etag TEXT,
    url TEXT,
    summary TEXT,
    description TEXT,
    due TEXT,
    start_date TEXT,
    location TEXT,
    rrule TEXT,
    exdate TEXT,
    priority INTEGER DEFAULT 0,
    status TEXT DEFAULT 'needs-action',
    completed TEXT,
    ical_data TEXT,
    deleted INTEGER NOT NULL DEFAULT 0,
    dirty INTEGER NOT NULL DEFAULT 0,
    push_status TEXT,
    push_attempts INTEGER NOT NULL DEFAULT 0,
    last_push_at TEXT,
    last_known_etag TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(calendar_id, uid),
    FOREIGN KEY (calendar_id, account_id) REFERENCES calendars(id, account_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_todos_calendar ON todos(calendar_id);
CREATE INDEX IF NOT EXISTS idx_todos_account ON todos(account_id);
CREATE INDEX IF NOT EXISTS idx_todos_push_scan ON todos(account_id, dirty, deleted);

CREATE TABLE IF NOT EXISTS todo_alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    todo_id TEXT NOT NULL,
    todo_uid TEXT NOT NULL,
    alarm_time TEXT NOT NULL,
    state TEXT NOT NULL,
    snooze_until TEXT,
    fired_at TEXT,
    created_at TEXT NOT NULL,
    title TEXT,
    due_time TEXT,
    UNIQUE (account_id, todo_uid, alarm_time)
);
CREATE INDEX IF NOT EXISTS idx_todo_alerts_todo ON todo_alerts(todo_id);
CREATE INDEX IF NOT EXISTS idx_todo_alerts_account ON todo_alerts(account_id);
CREATE INDEX IF NOT EXISTS idx_todo_alerts_state ON todo_alerts(state);

CREATE TABLE IF NOT EXISTS address_books (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    ctag TEXT,
    url TEXT NOT NULL,
    is_sync INTEGER NOT NULL DEFAULT 1,
    is_shared INTEGER NOT NULL DEFAULT 0,
    is_default INTEGER NOT NULL DEFAULT 0,
    folder_type TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(id, account_id),
    UNIQUE(account_id, url)
);

CREATE TABLE IF NOT EXISTS raw_contacts (
    id TEXT PRIMARY KEY,
    address_book_id TEXT NOT NULL REFERENCES address_books(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    uid TEXT NOT NULL,
    server_id TEXT,
    etag TEXT,
    url TEXT,
    display_name TEXT,
    display_name_alt TEXT,
    sort_key TEXT,
    sort_key_alt TEXT,
    picture_url TEXT,
    file_as TEXT,
    flags INTEGER NOT NULL DEFAULT 0,
    json_data TEXT,
    extra_data TEXT,
    has_phone INTEGER NOT NULL DEFAULT 0,
    has_email INTEGER NOT NULL DEFAULT 0,
    starred INTEGER NOT NULL DEFAULT 0,
    categories TEXT,
    vcard_data TEXT,
    dirty INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    photo_dirty INTEGER NOT NULL DEFAULT 0,
    try_count INTEGER NOT NULL DEFAULT 0,
    push_status TEXT,
    push_attempts INTEGER NOT NULL DEFAULT 0,
    last_push_at TEXT,
    last_known_etag TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(address_book_id, uid),
    FOREIGN KEY (address_book_id, account_id) REFERENCES address_books(id, account_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_raw_contacts_active ON raw_contacts(deleted, address_book_id);
CREATE INDEX IF NOT EXISTS idx_raw_contacts_account ON raw_contacts(account_id);
CREATE INDEX IF NOT EXISTS idx_raw_contacts_push_scan ON raw_contacts(account_id, dirty, deleted);

CREATE TABLE IF NOT EXISTS contact_groups (
    id TEXT PRIMARY KEY,
    address_book_id TEXT NOT NULL REFERENCES address_books(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    resource_name TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(address_book_id, resource_name),
    FOREIGN KEY (address_book_id, account_id) REFERENCES address_books(id, account_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_contact_groups_account ON contact_groups(account_id);

CREATE TABLE IF NOT EXISTS raw_contacts_data (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    raw_contact_id TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    data1 TEXT,
    data2 TEXT,
    data3 TEXT,
    data4 TEXT,
    data5 TEXT,
    data6 TEXT,
    data7 TEXT,
    data8 TEXT,
    data9 TEXT,
    data10 TEXT,
    data11 TEXT,
    data12 TEXT,
    data13 TEXT,
    data14 TEXT,
    data15 TEXT,
    FOREIGN KEY (raw_contact_id) REFERENCES raw_contacts(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_raw_contacts_data_contact ON raw_contacts_data(raw_contact_id);
CREATE INDEX IF NOT EXISTS idx_raw_contacts_data_email_lookup ON raw_contacts_data(mime_type, data1);

CREATE VIRTUAL TABLE IF NOT EXISTS contacts_fts USING fts5(
    raw_contact_id UNINDEXED, name, email, phone, organization, content
);

CREATE TABLE IF NOT EXISTS suggest_contacts (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    email TEXT NOT NULL,
    display_name TEXT,
    send_count INTEGER NOT NULL DEFAULT 1,
    source TEXT NOT NULL DEFAULT 'sent',
    last_used_at TEXT NOT NULL,
    last_sent_at TEXT,
    created_at TEXT NOT NULL,
    UNIQUE(account_id, email)
);

CREATE TABLE IF NOT EXISTS app_configs (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    appconfig_id INTEGER NOT NULL,
    workspace_id INTEGER,
    is_applied INTEGER NOT NULL DEFAULT 0,
    raw_json TEXT NOT NULL,
    app_authentication_method TEXT,
    app_email_service_provider TEXT,
    app_service_hosts TEXT,
    app_service_port INTEGER,
    app_enterprise_server_addr TEXT,
    user_signature TEXT,
    fetched_at TEXT NOT NULL,
    UNIQUE(email, appconfig_id)
);
CREATE INDEX IF NOT EXISTS idx_app_configs_applied ON app_configs(email, is_applied);

CREATE TABLE IF NOT EXISTS signatures (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    signature_id TEXT NOT NULL,
    title TEXT NOT NULL,
    html_content TEXT NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    is_editable INTEGER NOT NULL DEFAULT 1,
    source TEXT NOT NULL DEFAULT 'server',
    updated_at TEXT NOT NULL,
    UNIQUE(account_id, signature_id)
);

CREATE TABLE IF NOT EXISTS oauth_tokens (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    service TEXT NOT NULL DEFAULT 'default',
    provider TEXT NOT NULL,
    access_token TEXT NOT NULL,
    refresh_token TEXT,
    token_type TEXT NOT NULL DEFAULT 'Bearer',
    scope TEXT,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(account_id, service)
);

CREATE TABLE IF NOT EXISTS messages_fts_content (
    rowid INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    subject TEXT,
    from_addr TEXT,
    to_addr TEXT,
    cc_addr TEXT,
    bcc_addr TEXT,
    body_text TEXT
);
CREATE INDEX IF NOT EXISTS idx_fts_content_message ON messages_fts_content(message_id);

CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
    subject, from_addr, to_addr, cc_addr, bcc_addr, body_text,
    content='messages_fts_content', content_rowid='rowid', tokenize='trigram'
);

-- The only place that removes index entries: the delete command needs the old column values.
CREATE TRIGGER IF NOT EXISTS messages_fts_content_ad AFTER DELETE ON messages_fts_content
BEGIN
    INSERT INTO messages_fts (messages_fts, rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text)
    VALUES ('delete', old.rowid, old.subject, old.from_addr, old.to_addr, old.cc_addr, old.bcc_addr, old.body_text);
END;

-- One row per folder and thread. Aggregates are correlated subqueries so that listing one folder never
-- materialises the whole mailbox.
CREATE VIEW IF NOT EXISTS conversation AS
WITH thread_latest AS (
    SELECT mb.folder_id, mb.message_id, mb.uid, m.thread_id,
           ROW_NUMBER() OVER (PARTITION BY mb.folder_id, m.thread_id ORDER BY m.date DESC, m.created_at DESC) AS rn
    FROM message_bridge mb
    JOIN messages m ON m.id = mb.message_id
)
SELECT
    tl.folder_id AS folder_id,
    m.id AS latest_message_id,
    tl.uid AS uid,
    m.account_id AS account_id,
    m.thread_id AS thread_id,
    m.subject AS subject,
    m.from_addr AS from_addr,
    m.from_name AS from_name,
    m.to_addr AS to_addr,
    m.cc_addr AS cc_addr,
    m.date AS latest_date,
    m.preview AS preview,
    m.size AS size,
    m.sync_status AS sync_status,
    m.body_fetched AS body_fetched,
    m.invite_type AS invite_type,
    (SELECT COUNT(*) FROM messages t
      WHERE t.thread_id = m.thread_id AND t.account_id = m.account_id
        AND ((SELECT LOWER(f.folder_type) FROM folders f WHERE f.id = tl.folder_id) = 'trash'
             OR EXISTS (SELECT 1 FROM message_bridge b2 JOIN folders f2 ON f2.id = b2.folder_id
                        WHERE b2.message_id = t.id AND (f2.folder_type IS NULL OR LOWER(f2.folder_type) != 'trash')))
    ) AS message_count,
    (SELECT COUNT(*) FROM messages t CROSS JOIN message_bridge b
      WHERE t.thread_id = m.thread_id AND b.message_id = t.id AND b.folder_id = tl.folder_id AND b.is_read = 0
    ) AS unread_count,
    (SELECT COALESCE(MAX(b.is_flagged), 0) FROM messages t CROSS JOIN message_bridge b
      WHERE t.thread_id = m.thread_id AND b.message_id = t.id AND b.folder_id = tl.folder_id
    ) AS has_flagged,
    (SELECT COALESCE(MAX(b.is_draft), 0) FROM messages t CROSS JOIN message_bridge b
      WHERE t.thread_id = m.thread_id AND b.message_id = t.id AND b.folder_id = tl.folder_id
    ) AS is_draft,
    (SELECT COALESCE(MAX(t.has_attachments), 0) FROM messages t
      WHERE t.thread_id = m.thread_id AND t.account_id = m.account_id
        AND ((SELECT LOWER(f.folder_type) FROM folders f WHERE f.id = tl.folder_id) = 'trash'
             OR EXISTS (SELECT 1 FROM message_bridge b2 JOIN folders f2 ON f2.id = b2.folder_id
                        WHERE b2.message_id = t.id AND (f2.folder_type IS NULL OR LOWER(f2.folder_type) != 'trash')))
    ) AS has_attachment
FROM thread_latest tl
JOIN messages m ON m.id = tl.message_id
WHERE tl.rn = 1;

CREATE TABLE IF NOT EXISTS orgchart_sync (
    id INTEGER PRIMARY KEY CHECK(id = 1),
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    etag TEXT,
    synced_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS orgchart_departments (
    id TEXT PRIMARY KEY,
    parent_id TEXT,
    name TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    description TEXT,
    FOREIGN KEY(parent_id) REFERENCES orgchart_departments(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_orgchart_departments_parent ON orgchart_departments(parent_id);

CREATE TABLE IF NOT EXISTS orgchart_users (
    id TEXT PRIMARY KEY,
    account TEXT NOT NULL,
    display_name TEXT,
    given_name TEXT,
    family_name TEXT,
    profile_photo_url TEXT,
    ou TEXT,
    job_position_id INTEGER,
    emails_json TEXT NOT NULL DEFAULT '[]',
    phones_json TEXT NOT NULL DEFAULT '[]',
    mobiles_json TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_orgchart_users_account ON orgchart_users(account);

CREATE TABLE IF NOT EXISTS orgchart_department_members (
    department_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    job_title_id INTEGER,
    job_position_id INTEGER,
    PRIMARY KEY (department_id, user_id),
    FOREIGN KEY(department_id) REFERENCES orgchart_departments(id) ON DELETE CASCADE,
    FOREIGN KEY(user_id) REFERENCES orgchart_users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_orgchart_dept_members_user ON orgchart_department_members(user_id);

CREATE TABLE IF NOT EXISTS orgchart_job_titles (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS orgchart_job_positions (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS shared_contact_sync (
    id INTEGER PRIMARY KEY CHECK(id = 1),
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    counts_json TEXT,
    last_full_sync TEXT,
    last_error TEXT
);

CREATE TABLE IF NOT EXISTS shared_contact_categories (
    id INTEGER PRIMARY KEY,
    name TEXT,
    color TEXT NOT NULL DEFAULT '000000',
    item_count INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS shared_contacts (
    id TEXT PRIMARY KEY,
    display_name TEXT,
    primary_email TEXT,
    primary_phone TEXT,
    organization TEXT,
    avatar_url TEXT,
    favorite INTEGER NOT NULL DEFAULT 0,
    ai INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    recent INTEGER NOT NULL DEFAULT 0,
    raw_json TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_shared_contacts_deleted ON shared_contacts(deleted, favorite, ai, display_name);

CREATE TABLE IF NOT EXISTS shared_contact_category_map (
    contact_id TEXT NOT NULL,
    category_id INTEGER NOT NULL,
    PRIMARY KEY (contact_id, category_id),
    FOREIGN KEY(contact_id) REFERENCES shared_contacts(id) ON DELETE CASCADE,
    FOREIGN KEY(category_id) REFERENCES shared_contact_categories(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_shared_contact_category_map_category ON shared_contact_category_map(category_id, contact_id);

CREATE TABLE IF NOT EXISTS settings (
    scope TEXT NOT NULL DEFAULT 'app',
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    dirty INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    server_version INTEGER,
    synced_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (scope, key)
);

CREATE TABLE IF NOT EXISTS contact_photos (
    raw_contact_id TEXT PRIMARY KEY REFERENCES raw_contacts(id) ON DELETE CASCADE,
    bytes BLOB NOT NULL,
    mime_type TEXT,
    exif_orientation INTEGER
);

CREATE TABLE IF NOT EXISTS photo_cache (
    cache_key TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    bytes BLOB,
    mime_type TEXT,
    etag TEXT,
    fetched_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    last_accessed_at INTEGER NOT NULL,
    is_miss INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_photo_cache_source_expires ON photo_cache(source, expires_at);

CREATE TABLE IF NOT EXISTS ics_cache (
    subscription_id TEXT PRIMARY KEY,
    ics_text TEXT NOT NULL,
    fetched_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    etag TEXT,
    last_modified TEXT,
    timezone TEXT,
    FOREIGN KEY (subscription_id) REFERENCES calendars(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ics_cache_expire ON ics_cache(expires_at);

CREATE TABLE IF NOT EXISTS ou_calendar_ous (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    ou TEXT NOT NULL,
    ou_name TEXT NOT NULL,
    PRIMARY KEY (account_id, ou)
);

CREATE TABLE IF NOT EXISTS ou_calendar_sync (
    account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    etag TEXT,
    synced_at TEXT
);
