-- Per original message, a move or copy whose outcome is not known yet, or
-- whose copy is made but whose original was not removed: kept until the
-- transfer is finished, so that doing it again (after a restart or a
-- settings save too) looks for the copy first instead of making a second.
CREATE TABLE folder_transfers (
  account_name TEXT NOT NULL,
  folder_name TEXT NOT NULL,
  uid INTEGER NOT NULL,
  target_name TEXT NOT NULL,
  message_id TEXT NOT NULL,
  size INTEGER NOT NULL,
  internal_date INTEGER NOT NULL,
  target_uid_validity INTEGER NOT NULL,
  target_uid_next INTEGER NOT NULL,
  copied BOOLEAN NOT NULL,
  PRIMARY KEY (account_name, folder_name, uid)
) WITHOUT ROWID
