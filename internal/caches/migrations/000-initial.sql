-- Per account and folder, the cached list of UIDs.
CREATE TABLE folder_uids (
    account_name TEXT NOT NULL,
    folder_name TEXT NOT NULL,
    uid_validity INTEGER NOT NULL,
    uids_start_at INTEGER NOT NULL,
    uids BLOB NOT NULL,
    PRIMARY KEY (account_name, folder_name)
) WITHOUT ROWID;

-- Per account, folder and UID, the header record of one message.
CREATE TABLE folder_emails (
    account_name TEXT NOT NULL,
    folder_name TEXT NOT NULL,
    uid INTEGER,
    message_id TEXT NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (account_name, folder_name, uid)
) WITHOUT ROWID;

CREATE INDEX idx_folder_emails_message_id ON folder_emails (message_id);

-- Per account, from a referenced Message-ID to a Message-ID that references it.
CREATE TABLE account_references (
    account_name TEXT NOT NULL,
    to_message_id TEXT NOT NULL,
    from_message_id TEXT NOT NULL,
    PRIMARY KEY (account_name, to_message_id, from_message_id)
) WITHOUT ROWID;

-- Per account and look-up key, when the server was last asked.
CREATE TABLE account_lookups (
    account_name TEXT NOT NULL,
    lookup_key TEXT NOT NULL,
    lookup_at TIMESTAMP NOT NULL,
    PRIMARY KEY (account_name, lookup_key)
) WITHOUT ROWID;

-- Per account, folder, UID and part ID, the part's data (deleted with its message).
CREATE TABLE folder_email_parts (
    account_name TEXT NOT NULL,
    folder_name TEXT NOT NULL,
    uid INTEGER NOT NULL,
    part_id TEXT NOT NULL,
    data BLOB,
    PRIMARY KEY (account_name, folder_name, uid, part_id),
    FOREIGN KEY (account_name, folder_name, uid)
        REFERENCES folder_emails (account_name, folder_name, uid) ON DELETE CASCADE
) WITHOUT ROWID;

-- Per address and name, contact data.
CREATE TABLE contacts (
    email TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    always_show_images BOOLEAN NOT NULL DEFAULT FALSE,
    PRIMARY KEY (email, name)
) WITHOUT ROWID;

-- Per address, the avatar image: no data means that no icon was found.
CREATE TABLE email_avatars (
    email TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    data BLOB,
    data_size INTEGER NOT NULL,
    data_type TEXT NOT NULL,
    PRIMARY KEY (email)
) WITHOUT ROWID;
