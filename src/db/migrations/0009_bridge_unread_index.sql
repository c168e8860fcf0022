CREATE INDEX IF NOT EXISTS idx_bridge_unread ON message_bridge(folder_id) WHERE is_read = 0;
