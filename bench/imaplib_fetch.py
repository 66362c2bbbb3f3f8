#!/usr/bin/python3
"""The reference side of fetch_bench: Python's imaplib reads the same FETCH
stream from the replay peer. Prints one JSON line: messages, literal bytes
and seconds for the UID FETCH alone.

  imaplib_fetch.py PORT flags|headers|literal
"""
import imaplib
import json
import resource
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
    start, cpu_start = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
    typ, data = imap.uid("FETCH", "1:*", ITEMS[scenario])
    seconds, cpu_end = time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF)
    cpu = (cpu_end.ru_utime - cpu_start.ru_utime) + (cpu_end.ru_stime - cpu_start.ru_stime)
    assert typ == "OK", data
    # A reply with a literal comes as a (head, bytes) tuple followed by the
    # closing b")"; one without as plain bytes.
    messages = sum(1 for d in data if isinstance(d, tuple) or (d and d != b")"))
    literal = sum(len(d[1]) for d in data if isinstance(d, tuple))
    imap.logout()
    print(json.dumps({"messages": messages, "literal_bytes": literal, "seconds": seconds, "cpu_seconds": cpu}))


if __name__ == "__main__":
    main()
