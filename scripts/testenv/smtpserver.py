"""A real SMTP test server on 127.0.0.1 (aiosmtpd): one listener that
offers STARTTLS and one with implicit TLS, AUTH PLAIN, LOGIN, XOAUTH2 and
OAUTHBEARER (the bearer token is checked as the user's password), and every
accepted message written to a directory as <n>.eml with <n>.json beside it
(envelope sender, recipients, the authenticated user).

A recipient whose local part starts with "hold-rcpt" is never answered: the
server notes the wait as a line in DIR/held and keeps it until the client
goes away, for tests of a client that gives up (or quits) while its RCPT
waits.

Run by scripts/testenv/smtp; not started by hand."""

import argparse
import asyncio
import base64
import json
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword, SMTP


def parse_xoauth2(blob):
    # user=<user>\x01auth=Bearer <token>\x01\x01
    fields = dict(p.split("=", 1) for p in blob.split("\x01") if "=" in p)
    token = fields.get("auth", "")
    return fields.get("user", ""), token[7:] if token.startswith("Bearer ") else None


def parse_oauthbearer(blob):
    # n,a=<user>,\x01host=...\x01port=...\x01auth=Bearer <token>\x01\x01
    parts = blob.split("\x01")
    user = ""
    for f in parts[0].split(","):
        if f.startswith("a="):
            user = f[2:].replace("=2C", ",").replace("=3D", "=")
    fields = dict(p.split("=", 1) for p in parts[1:] if "=" in p)
    token = fields.get("auth", "")
    return user, token[7:] if token.startswith("Bearer ") else None


HOLD_RCPT = "hold-rcpt"


class Handler:
    def __init__(self, outdir, user, password):
        self.outdir = outdir
        self.user = user
        self.password = password
        self.lock = threading.Lock()
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@", 1)[0].startswith(HOLD_RCPT):
            with self.lock, open(os.path.join(self.outdir, "held"), "a") as f:
                f.write(address + "\n")
            # Ends when aiosmtpd cancels the session's task as the client goes away.
            await asyncio.Event().wait()
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.outdir, "%06d" % n)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".json", "w") as f:
            auth = session.auth_data
            user = auth.login.decode() if isinstance(auth, LoginPassword) else auth
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos, "user": user}, f)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK message accepted"

    async def _bearer(self, server, args, parse, mechanism):
        if len(args) > 1:
            blob = args[1]
        else:
            blob = await server.challenge_auth("", encode_to_b64=False)
            if blob is None or blob is server.AuthCancelled:
                return AuthResult(success=False, handled=False)
            blob = blob.decode() if isinstance(blob, bytes) else blob
        try:
            raw = base64.b64decode(blob).decode()
        except Exception:
            return AuthResult(success=False, handled=False)
        user, token = parse(raw)
        if user == self.user and token == self.password:
            return AuthResult(success=True, auth_data=user)
        if mechanism == "XOAUTH2":
            # The error JSON challenge, answered by an empty line.
            err = base64.b64encode(b'{"status":"401","schemes":"bearer"}').decode()
            await server.push("334 " + err)
            await server._reader.readline()
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, server, args):
        return await self._bearer(server, args, parse_xoauth2, "XOAUTH2")

    async def auth_OAUTHBEARER(self, server, args):
        return await self._bearer(server, args, parse_oauthbearer, "OAUTHBEARER")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--tls-port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    a = ap.parse_args()

    handler = Handler(a.dir, a.user, a.password)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == a.user and auth_data.password.decode() == a.password)
        # auth_data kept, so that each message records who submitted it.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(a.cert, a.key)
    common = dict(hostname="127.0.0.1", authenticator=authenticator, auth_require_tls=False,
                  auth_exclude_mechanism=["CRAM-MD5"])
    plain = Controller(handler, port=a.port, server_kwargs={"tls_context": tls}, **common)
    implicit = Controller(handler, port=a.tls_port, ssl_context=tls, **common)
    plain.start()
    implicit.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    plain.stop()
    implicit.stop()


if __name__ == "__main__":
    main()
