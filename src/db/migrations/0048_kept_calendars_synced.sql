-- A folder kept for items that never reached the server (access_level 'removed') was switched off by the next
-- reconcile of the stored sync lists, which no longer named it, and its items went out of every listing. Those
-- lists leave such a folder alone now; the ones already switched off are switched back on, so their items show.
UPDATE calendars SET is_sync = 1 WHERE access_level = 'removed' AND is_sync = 0;
