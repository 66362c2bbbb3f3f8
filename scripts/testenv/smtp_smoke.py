"""Smoke test of the SMTP test server: STARTTLS with AUTH PLAIN, implicit
TLS with XOAUTH2 and OAUTHBEARER, a refused password, and the messages on
disk. Reads the server's env file named by MORVANE_TESTENV_SMTP."""

import base64
import glob
import json
import os
import smtplib
import ssl
import sys


def load_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    return env


def main():
    env = load_env(os.environ["MORVANE_TESTENV_SMTP"])
    host, user, pw = env["SMTP_HOST"], env["SMTP_USER"], env["SMTP_PASSWORD"]
    ctx = ssl.create_default_context(cafile=env["SMTP_CA"])
    # Other tests send to the same server meanwhile: this test's messages are
    # the ones carrying its own token.
    token = "smoke-%d-%s" % (os.getpid(), base64.b32encode(os.urandom(5)).decode())
    msg = "From: %s\r\nTo: rcpt@example.org\r\nSubject: smoke\r\nX-Smoke: %s\r\n\r\nhello\r\n" % (user, token)

    with smtplib.SMTP(host, int(env["SMTP_PORT"]), timeout=10) as s:
        s.starttls(context=ctx)
        s.login(user, pw)  # PLAIN or LOGIN, whichever smtplib prefers
        s.sendmail(user, ["rcpt@example.org"], msg)

    for mech, blob in [
        ("XOAUTH2", "user=%s\x01auth=Bearer %s\x01\x01" % (user, pw)),
        ("OAUTHBEARER", "n,a=%s,\x01host=%s\x01port=%s\x01auth=Bearer %s\x01\x01" % (user, host, env["SMTPS_PORT"], pw)),
    ]:
        with smtplib.SMTP_SSL(host, int(env["SMTPS_PORT"]), context=ctx, timeout=10) as s:
            s.ehlo()
            code, resp = s.docmd("AUTH", mech + " " + base64.b64encode(blob.encode()).decode())
            assert code == 235, (mech, code, resp)
            s.sendmail(user, ["rcpt@example.org"], msg)

    with smtplib.SMTP(host, int(env["SMTP_PORT"]), timeout=10) as s:
        s.starttls(context=ctx)
        try:
            s.login(user, "wrong")
            raise AssertionError("a wrong password was accepted")
        except smtplib.SMTPAuthenticationError:
            pass

    def ours(path):
        with open(path, "rb") as f:
            return token.encode() in f.read()

    files = [p for p in sorted(glob.glob(os.path.join(env["SMTP_MAILDIR"], "*.eml"))) if ours(p)]
    assert len(files) == 3, files
    with open(files[-1], "rb") as f:
        assert b"Subject: smoke" in f.read()
    with open(files[-1][:-4] + ".json") as f:
        meta = json.load(f)
    assert meta["rcpt_tos"] == ["rcpt@example.org"] and meta["user"] == user, meta
    print("smtp smoke: ok")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # one line for ctest's output
        print("smtp smoke: FAILED:", repr(e))
        sys.exit(1)
