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
       COUNT(*) OVER (PARTITION BY account_id, group_key) AS group_size,
       FIRST_VALUE(id) OVER (PARTITION BY account_id, group_key
                             ORDER BY dirty_count DESC, data_count DESC, created_at ASC, id ASC) AS keeper_id
FROM keyed;
-- Unsent local edits of a row about to go move to its group's keeper first, so that the cascade below takes only
-- clean copies. A key the keeper holds dirty stays the keeper's; a clean copy there gives way to the edit; of two
-- going rows editing one key, the better-ranked row's edit moves.
DELETE FROM events
WHERE dirty = 0
  AND calendar_id IN (SELECT id FROM _cal_path WHERE group_rank = 1 AND group_size > 1)
  AND EXISTS (SELECT 1 FROM events l JOIN _cal_path lp ON lp.id = l.calendar_id
              WHERE lp.group_rank > 1 AND lp.keeper_id = events.calendar_id AND l.dirty = 1
                AND l.uid = events.uid AND COALESCE(l.recurrence_id, '') = COALESCE(events.recurrence_id, ''));
UPDATE events SET calendar_id = (SELECT p.keeper_id FROM _cal_path p WHERE p.id = events.calendar_id)
WHERE dirty = 1
  AND calendar_id IN (SELECT id FROM _cal_path WHERE group_rank > 1)
  AND NOT EXISTS (SELECT 1 FROM events k JOIN _cal_path p ON p.id = events.calendar_id
                  WHERE k.calendar_id = p.keeper_id AND k.dirty = 1 AND k.uid = events.uid
                    AND COALESCE(k.recurrence_id, '') = COALESCE(events.recurrence_id, ''))
  AND NOT EXISTS (SELECT 1 FROM events o JOIN _cal_path op ON op.id = o.calendar_id
                  JOIN _cal_path p ON p.id = events.calendar_id
                  WHERE o.dirty = 1 AND op.keeper_id = p.keeper_id AND op.group_rank > 1
                    AND op.group_rank < p.group_rank AND o.uid = events.uid
                    AND COALESCE(o.recurrence_id, '') = COALESCE(events.recurrence_id, ''));
DELETE FROM todos
WHERE dirty = 0
  AND calendar_id IN (SELECT id FROM _cal_path WHERE group_rank = 1 AND group_size > 1)
  AND EXISTS (SELECT 1 FROM todos l JOIN _cal_path lp ON lp.id = l.calendar_id
              WHERE lp.group_rank > 1 AND lp.keeper_id = todos.calendar_id AND l.dirty = 1 AND l.uid = todos.uid);
UPDATE todos SET calendar_id = (SELECT p.keeper_id FROM _cal_path p WHERE p.id = todos.calendar_id)
WHERE dirty = 1
  AND calendar_id IN (SELECT id FROM _cal_path WHERE group_rank > 1)
  AND NOT EXISTS (SELECT 1 FROM todos k JOIN _cal_path p ON p.id = todos.calendar_id
                  WHERE k.calendar_id = p.keeper_id AND k.dirty = 1 AND k.uid = todos.uid)
  AND NOT EXISTS (SELECT 1 FROM todos o JOIN _cal_path op ON op.id = o.calendar_id
                  JOIN _cal_path p ON p.id = todos.calendar_id
                  WHERE o.dirty = 1 AND op.keeper_id = p.keeper_id AND op.group_rank > 1
                    AND op.group_rank < p.group_rank AND o.uid = todos.uid);
DELETE FROM calendars WHERE id IN (SELECT id FROM _cal_path WHERE group_rank > 1);
UPDATE calendars SET ctag = NULL
WHERE ctag IS NOT NULL AND id IN (SELECT id FROM _cal_path WHERE group_rank = 1 AND group_size > 1);
UPDATE calendars SET url = (SELECT p.path FROM _cal_path p WHERE p.id = calendars.id)
WHERE id IN (SELECT id FROM _cal_path WHERE group_rank = 1 AND url != path);
DROP TABLE IF EXISTS temp._cal_path;
