-- Final read-receipt answers and receipts already reported, both kept for 30 days.
CREATE TABLE IF NOT EXISTS read_receipt_status_cache (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    message_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    cached_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, message_id)
);
CREATE TABLE IF NOT EXISTS read_receipt_report_cache (
    receipt_id TEXT NOT NULL PRIMARY KEY,
    first_reported_at TEXT,
    cached_at INTEGER NOT NULL
);
