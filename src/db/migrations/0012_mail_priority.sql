ALTER TABLE messages ADD COLUMN priority TEXT CHECK (priority IN ('high', 'low'));
DROP VIEW IF EXISTS conversation;
CREATE VIEW conversation AS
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
    ) AS has_attachment,
    (SELECT COUNT(*) > 0 FROM messages t
      WHERE t.thread_id = m.thread_id AND t.account_id = m.account_id AND t.priority = 'high'
        AND ((SELECT LOWER(f.folder_type) FROM folders f WHERE f.id = tl.folder_id) = 'trash'
             OR EXISTS (SELECT 1 FROM message_bridge b2 JOIN folders f2 ON f2.id = b2.folder_id
                        WHERE b2.message_id = t.id AND (f2.folder_type IS NULL OR LOWER(f2.folder_type) != 'trash')))
    ) AS has_high_priority
FROM thread_latest tl
JOIN messages m ON m.id = tl.message_id
WHERE tl.rn = 1;
