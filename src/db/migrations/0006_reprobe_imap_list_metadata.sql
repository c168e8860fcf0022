-- Header-only rows of non-Gmail accounts go through the derived-values sweep once more.
UPDATE messages SET invite_probed = 0
WHERE invite_probed = 1 AND body_prefetch_eligible = 0 AND body_fetched = 0
  AND account_id IN (SELECT id FROM accounts WHERE provider != 'gmail');
