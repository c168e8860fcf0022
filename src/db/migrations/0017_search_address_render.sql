-- The search index keeps address lists as "Name <address>, ..." text, not as their stored JSON, whose member
-- names would otherwise match every message. Rows written before are rendered here: their old tokens leave with
-- the old values, the row is rewritten, and the new values are indexed. A second run finds nothing to do.
DROP TABLE IF EXISTS temp._fts_render;
CREATE TEMP TABLE _fts_render AS
SELECT rowid AS rid FROM messages_fts_content
WHERE (json_valid(from_addr) AND json_type(from_addr) = 'array')
   OR (json_valid(to_addr) AND json_type(to_addr) = 'array')
   OR (json_valid(cc_addr) AND json_type(cc_addr) = 'array')
   OR (json_valid(bcc_addr) AND json_type(bcc_addr) = 'array');

INSERT INTO messages_fts (messages_fts, rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text)
SELECT 'delete', c.rowid, c.subject, c.from_addr, c.to_addr, c.cc_addr, c.bcc_addr, c.body_text
FROM messages_fts_content c JOIN temp._fts_render r ON r.rid = c.rowid;

UPDATE messages_fts_content SET
    from_addr = CASE WHEN json_valid(from_addr) AND json_type(from_addr) = 'array' THEN (
        SELECT group_concat(CASE WHEN e.type = 'object' AND json_type(e.value, '$.email') = 'text' THEN
            CASE WHEN json_type(e.value, '$.name') = 'text' AND json_extract(e.value, '$.name') != ''
                 THEN json_extract(e.value, '$.name') || ' <' || json_extract(e.value, '$.email') || '>'
                 ELSE json_extract(e.value, '$.email') END END, ', ')
        FROM json_each(from_addr) e) ELSE from_addr END,
    to_addr = CASE WHEN json_valid(to_addr) AND json_type(to_addr) = 'array' THEN (
        SELECT group_concat(CASE WHEN e.type = 'object' AND json_type(e.value, '$.email') = 'text' THEN
            CASE WHEN json_type(e.value, '$.name') = 'text' AND json_extract(e.value, '$.name') != ''
                 THEN json_extract(e.value, '$.name') || ' <' || json_extract(e.value, '$.email') || '>'
                 ELSE json_extract(e.value, '$.email') END END, ', ')
        FROM json_each(to_addr) e) ELSE to_addr END,
    cc_addr = CASE WHEN json_valid(cc_addr) AND json_type(cc_addr) = 'array' THEN (
        SELECT group_concat(CASE WHEN e.type = 'object' AND json_type(e.value, '$.email') = 'text' THEN
            CASE WHEN json_type(e.value, '$.name') = 'text' AND json_extract(e.value, '$.name') != ''
                 THEN json_extract(e.value, '$.name') || ' <' || json_extract(e.value, '$.email') || '>'
                 ELSE json_extract(e.value, '$.email') END END, ', ')
        FROM json_each(cc_addr) e) ELSE cc_addr END,
    bcc_addr = CASE WHEN json_valid(bcc_addr) AND json_type(bcc_addr) = 'array' THEN (
        SELECT group_concat(CASE WHEN e.type = 'object' AND json_type(e.value, '$.email') = 'text' THEN
            CASE WHEN json_type(e.value, '$.name') = 'text' AND json_extract(e.value, '$.name') != ''
                 THEN json_extract(e.value, '$.name') || ' <' || json_extract(e.value, '$.email') || '>'
                 ELSE json_extract(e.value, '$.email') END END, ', ')
        FROM json_each(bcc_addr) e) ELSE bcc_addr END
WHERE rowid IN (SELECT rid FROM temp._fts_render);

INSERT INTO messages_fts (rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text)
SELECT c.rowid, c.subject, c.from_addr, c.to_addr, c.cc_addr, c.bcc_addr, c.body_text
FROM messages_fts_content c JOIN temp._fts_render r ON r.rid = c.rowid;

DROP TABLE temp._fts_render;
