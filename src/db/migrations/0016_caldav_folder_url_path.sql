-- CalDAV calendar URLs become host-less paths, and rows naming one collection twice merge into one.
-- Re-run at every start, so a second run must change nothing.
DROP TABLE IF EXISTS temp._cal_path;
CREATE TEMP TABLE _cal_path AS
WITH base AS (
    SELECT c.id, c.account_id, c.created_at, c.url,
           (c.url LIKE 'http://%' OR c.url LIKE 'https://%') AS absolute,
           CASE WHEN (c.url LIKE 'http://%' OR c.url LIKE 'https://%')
                THEN TRIM(SUBSTR(c.url, INSTR(c.url, '://') + 3))
                ELSE TRIM(c.url)
           END AS rest,
           (SELECT COUNT(*) FROM events e WHERE e.calendar_id = c.id AND e.dirty = 1)
             + (SELECT COUNT(*) FROM todos t WHERE t.calendar_id = c.id AND t.dirty = 1) AS dirty_count,
           (SELECT COUNT(*) FROM events e WHERE e.calendar_id = c.id)
             + (SELECT COUNT(*) FROM todos t WHERE t.calendar_id = c.id) AS data_count
    FROM calendars c
    WHERE (c.url LIKE 'http://%' OR c.url LIKE 'https://%' OR c.url LIKE '/%')
      AND c.calendar_type != 'subscription'
), cut AS (
    SELECT base.*,
           CASE WHEN INSTR(rest, '?') > 0 AND (INSTR(rest, '#') = 0 OR INSTR(rest, '?') < INSTR(rest, '#'))
                THEN SUBSTR(rest, 1, INSTR(rest, '?') - 1)
                WHEN INSTR(rest, '#') > 0 THEN SUBSTR(rest, 1, INSTR(rest, '#') - 1)
                ELSE rest
           END AS cut
    FROM base
), pathed AS (
    SELECT cut.*,
           CASE WHEN NOT absolute THEN cut
                WHEN INSTR(cut, '/') = 0 THEN '/'
                ELSE SUBSTR(cut, INSTR(cut, '/'))
           END AS path
    FROM cut
), keyed AS (
    SELECT pathed.*,
           CASE WHEN path != '/' AND SUBSTR(path, -1) = '/' THEN SUBSTR(path, 1, LENGTH(path) - 1) ELSE path END AS group_key
    FROM pathed
)
SELECT id, account_id, url, path, group_key,
       ROW_NUMBER() OVER (PARTITION BY account_id, group_key
                          ORDER BY dirty_count DESC, data_count DESC, created_at ASC, id ASC) AS group_rank,
       COUNT(*) OVER (PARTITION BY account_id, group_key) AS group_size
FROM keyed;
DELETE FROM calendars WHERE id IN (SELECT id FROM _cal_path WHERE group_rank > 1);
UPDATE calendars SET ctag = NULL
WHERE ctag IS NOT NULL AND id IN (SELECT id FROM _cal_path WHERE group_rank = 1 AND group_size > 1);
UPDATE calendars SET url = (SELECT p.path FROM _cal_path p WHERE p.id = calendars.id)
WHERE id IN (SELECT id FROM _cal_path WHERE group_rank = 1 AND url != path);
DROP TABLE IF EXISTS temp._cal_path;
