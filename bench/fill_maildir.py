#!/usr/bin/env python3
"""fill_maildir.py DOVECOT_DIR USER MAILBOX COUNT: writes COUNT small messages
straight into the user's Maildir folder of the "full" test instance (far
faster than APPEND), owned by the mail user, for benchmarks."""
import os
import pwd
import sys

root, user, mailbox, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
home = os.path.join(root, "full", "mail", user)
folder = os.path.join(home, "." + mailbox)
for sub in ("cur", "new", "tmp"):
    os.makedirs(os.path.join(folder, sub), exist_ok=True)
open(os.path.join(folder, "maildirfolder"), "w").close()
for i in range(count):
    body = (
        f"From: Sender {i % 97} <sender{i % 97}@example.org>\r\n"
        f"To: me@example.org\r\nSubject: Message number {i} of the benchmark folder\r\n"
        f"Date: Mon, 4 Mar 2024 10:15:00 +0100\r\nMessage-ID: <bench-{i}@example.org>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        + f"Hello, this is the body of message {i}. " * 8 + "\r\n"
    )
    with open(os.path.join(folder, "cur", f"{1700000000 + i}.M{i}P1.bench:2,S"), "w") as f:
        f.write(body)
nobody = pwd.getpwnam("nobody")
for dirpath, dirnames, filenames in os.walk(home):
    os.chown(dirpath, nobody.pw_uid, nobody.pw_gid)
    for name in filenames:
        os.chown(os.path.join(dirpath, name), nobody.pw_uid, nobody.pw_gid)
