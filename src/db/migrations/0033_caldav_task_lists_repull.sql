-- Task lists and mixed collections stored their ctag while the pull still skipped their todos, so an unchanged
-- collection would never bring them: forget those ctags once and the next pass reads the collections whole.
UPDATE calendars SET ctag = NULL WHERE ctag IS NOT NULL AND calendar_type IN ('todo', 'mixed');
