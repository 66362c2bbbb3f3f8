#!/usr/bin/python3
"""The reference side of fetch_bench: Python's imaplib reads the same FETCH
stream from the replay peer. Prints one JSON line: messages, literal bytes
and seconds for the UID FETCH alone.

  imaplib_fetch.py PORT flags|headers|literal
"""
import imaplib
import json
import sys
import time

ITEMS = {
    "flags": "(UID FLAGS)",
    "headers": "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE "
               "BODY.PEEK[HEADER.FIELDS (REFERENCES LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST)])",
    "literal": "(UID BODY.PEEK[])",
}


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    imap = imaplib.IMAP4("127.0.0.1", port)
    imap.select("INBOX")
    start = time.perf_counter()
    typ, data = imap.uid("FETCH", "1:*", ITEMS[scenario])
    seconds = time.perf_counter() - start
    assert typ == "OK", data
    # A reply with a literal comes as a (head, bytes) tuple followed by the
    # closing b")"; one without as plain bytes.
    messages = sum(1 for d in data if isinstance(d, tuple) or (d and d != b")"))
    literal = sum(len(d[1]) for d in data if isinstance(d, tuple))
    imap.logout()
    print(json.dumps({"messages": messages, "literal_bytes": literal, "seconds": seconds}))


if __name__ == "__main__":
    main()
