#!/usr/bin/env python3
"""fill_maildir.py DOVECOT_DIR USER MAILBOX COUNT [varied]: writes COUNT
messages straight into the user's Maildir folder of the "full" test instance
(far faster than APPEND), owned by the mail user, for benchmarks; MAILBOX
INBOX is the Maildir's root. By default
they are small single-part messages; "varied" writes what a real inbox holds:
several recipients, encoded names, replies with references, mailing-list
headers, and multipart bodies (alternative, mixed with an attachment,
related with an inline image) so that BODYSTRUCTURE has depth."""
import base64
import os
import pwd
import random
import sys

root, user, mailbox, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
varied = len(sys.argv) > 5 and sys.argv[5] == "varied"
home = os.path.join(root, "full", "mail", user)
folder = home if mailbox == "INBOX" else os.path.join(home, "." + mailbox)
for sub in ("cur", "new", "tmp"):
    os.makedirs(os.path.join(folder, sub), exist_ok=True)
if folder != home:
    open(os.path.join(folder, "maildirfolder"), "w").close()


def simple(i):
    return (
        f"From: Sender {i % 97} <sender{i % 97}@example.org>\r\n"
        f"To: me@example.org\r\nSubject: Message number {i} of the benchmark folder\r\n"
        f"Date: Mon, 4 Mar 2024 10:15:00 +0100\r\nMessage-ID: <bench-{i}@example.org>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        + f"Hello, this is the body of message {i}. " * 8 + "\r\n"
    )


NAMES = ["Ann Example", "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?=", "Bob Stone", "Support Team",
         "=?UTF-8?B?5bGx55Sw5aSq6YOO?=", "Claire O'Neil", "Dev List", None]
USERS = ["ann", "joerg.mueller", "bob", "support", "taro", "claire", "dev", "noreply"]
DOMAINS = ["example.org", "mail.example.com", "lists.example.net", "corp.example"]
WORDS = ("report meeting invoice update weekly release notes build failed passed review "
         "budget travel plans lunch draft question answer project status").split()


def address(rng):
    name, who = rng.choice(NAMES), rng.choice(USERS)
    mail = f"{who}@{rng.choice(DOMAINS)}"
    return f"{name} <{mail}>" if name else mail


def text(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words))


def lines(s, width=72):
    return "\r\n".join(s[k:k + width] for k in range(0, len(s), width)) + "\r\n"


def plain(rng):
    return ("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            + lines(text(rng, rng.randint(20, 120))))


def html(rng):
    return ("Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + lines(base64.b64encode(f"<html><body><p>{text(rng, rng.randint(20, 120))}</p></body></html>"
                                     .encode()).decode(), 76))


def attachment(rng, i):
    data = base64.b64encode(bytes(rng.getrandbits(8) for _ in range(rng.randint(200, 1500)))).decode()
    kind = rng.choice([("application", "pdf", "invoice"), ("image", "png", "photo"), ("text", "csv", "table")])
    return (f"Content-Type: {kind[0]}/{kind[1]}; name=\"{kind[2]}-{i}.{kind[1]}\"\r\n"
            f"Content-Disposition: attachment; filename=\"{kind[2]}-{i}.{kind[1]}\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + lines(data, 76))


def multipart(sub, parts, b):
    body = "".join(f"--{b}\r\n{p}\r\n" for p in parts) + f"--{b}--\r\n"
    return f"Content-Type: multipart/{sub}; boundary=\"{b}\"\r\n\r\n" + body


def realistic(i, rng):
    head = [f"From: {address(rng)}",
            "To: " + ", ".join(address(rng) for _ in range(rng.randint(1, 4))),
            f"Subject: {text(rng, rng.randint(2, 8)).capitalize()} #{i}",
            f"Date: {rng.choice(['Mon', 'Tue', 'Wed', 'Thu'])}, {rng.randint(1, 28)} Mar 2024 "
            f"{rng.randint(0, 23):02}:{rng.randint(0, 59):02}:00 +0100",
            f"Message-ID: <m{i}.{rng.getrandbits(32):x}@example.org>",
            "MIME-Version: 1.0"]
    if rng.random() < 0.4:
        head.append("Cc: " + ", ".join(address(rng) for _ in range(rng.randint(1, 3))))
    if i > 2 and rng.random() < 0.5:
        head.append(f"In-Reply-To: <m{i - 1}.0@example.org>")
        head.append("References: " + " ".join(f"<m{k}.0@example.org>" for k in range(max(1, i - rng.randint(1, 6)), i)))
    if rng.random() < 0.3:
        head.append(f"List-Unsubscribe: <https://lists.example.net/unsubscribe?u={i}&list=weekly>, "
                    f"<mailto:unsubscribe-{i}@lists.example.net>")
        head.append("List-Unsubscribe-Post: List-Unsubscribe=One-Click")
    shape = rng.random()
    if shape < 0.25:
        body = plain(rng)
    elif shape < 0.7:
        body = multipart("alternative", [plain(rng), html(rng)], f"alt-{i}")
    elif shape < 0.9:
        body = multipart("mixed", [multipart("alternative", [plain(rng), html(rng)], f"alt-{i}"),
                                   attachment(rng, i)], f"mix-{i}")
    else:
        body = multipart("mixed", [multipart("related", [html(rng), attachment(rng, i)], f"rel-{i}"),
                                   attachment(rng, i + 1)], f"mix-{i}")
    return "\r\n".join(head) + "\r\n" + body


rng = random.Random(19)
for i in range(count):
    body = realistic(i, rng) if varied else simple(i)
    flags = "S" if not varied else rng.choice(["S", "S", "FS", "RS", ""])
    with open(os.path.join(folder, "cur", f"{1700000000 + i}.M{i}P1.bench:2,{flags}"), "w") as f:
        f.write(body)
nobody = pwd.getpwnam("nobody")
for dirpath, dirnames, filenames in os.walk(home):
    os.chown(dirpath, nobody.pw_uid, nobody.pw_gid)
    for name in filenames:
        os.chown(os.path.join(dirpath, name), nobody.pw_uid, nobody.pw_gid)
