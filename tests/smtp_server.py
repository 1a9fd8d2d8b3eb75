#!/usr/bin/python3
"""The provider, for the tests: a real SMTP server (aiosmtpd) on a loopback
port, with STARTTLS or implicit TLS, AUTH, and answers a test can script.

    smtp_server.py DIR [--port N] [--cert CERT --key KEY] [--tls] [--user U]

It listens on 127.0.0.1 (port N, or one of its own), writes "listening PORT"
to DIR/port when it is ready, and reads DIR/behaviour (JSON) afresh at each
step, so that a test changes what it answers while it runs:

    {"greet": "421 4.3.2 try again later",   the greeting (and the connection closed)
     "auth": "535 5.7.8 bad credentials",    the answer to any login
     "mail": "553 5.7.1 sender refused",     to MAIL FROM
     "rcpt": {"b@example.org": "550 5.1.1 no such user"},
     "data": "554 5.7.1 refused",            to the message's end
     "stall": "mail" | "rcpt" | "end" | "ehlo"
                                             hold that answer while the key stays
                                             (a whole mail is kept once the stall
                                             ends, its client gone or not, as a
                                             real server keeps what it queued; a
                                             server stopped meanwhile keeps none)
     "late": SECONDS}                        the mail kept at once, its 250 after
                                             SECONDS (a slow content scanner)

With --user the login is required (after STARTTLS) and the password is the
first line of DIR/password, read at each login. Every mail that is answered
250 is kept: DIR/received/N.eml, and one JSON line in DIR/received.log
({"from", "to", "subject", "text", "message_id"}). DIR/events.log gets a line
per step as it comes ("connect", "ehlo", "starttls", "auth ok", "auth refused",
"mail", "rcpt ADDRESS", "end", "answered 250 ..."), and DIR/connections the
count of connections so far.
"""
import asyncio
import email
import email.policy
import json
import os
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Server:
    def __init__(self, dir, user):
        self.dir = dir
        self.user = user
        self.connections = 0
        self.received = 0
        self.taking = set()  # the mails being kept, whoever waits for them
        os.makedirs(os.path.join(dir, "received"), exist_ok=True)

    def behaviour(self):
        try:
            with open(os.path.join(self.dir, "behaviour")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def event(self, text):
        with open(os.path.join(self.dir, "events.log"), "a") as f:
            f.write(text + "\n")

    async def stalled(self, step):
        """Holds the answer of `step` while the behaviour says so."""
        if self.behaviour().get("stall") != step:
            return
        self.event("stalled " + step)
        while self.behaviour().get("stall") == step:
            await asyncio.sleep(0.05)

    def password(self):
        try:
            with open(os.path.join(self.dir, "password")) as f:
                return f.readline().rstrip("\n")
        except OSError:
            return None


class Handler:
    def __init__(self, server):
        self.s = server

    async def handle_EHLO(self, smtp, session, envelope, hostname, responses):
        self.s.event("ehlo")
        await self.s.stalled("ehlo")
        session.host_name = hostname
        return responses

    async def handle_MAIL(self, smtp, session, envelope, address, options):
        self.s.event("mail")
        await self.s.stalled("mail")
        answer = self.s.behaviour().get("mail")
        if answer:
            return answer
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, smtp, session, envelope, address, options):
        self.s.event("rcpt " + address)
        await self.s.stalled("rcpt")
        answer = self.s.behaviour().get("rcpt", {}).get(address)
        if answer:
            return answer
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, smtp, session, envelope):
        self.s.event("end")
        # Shielded: a client that leaves cancels the handler, but the mail
        # it sent whole is the server's and goes on to be kept.
        task = asyncio.ensure_future(self.take(smtp, envelope))
        self.s.taking.add(task)
        task.add_done_callback(self.s.taking.discard)
        return await asyncio.shield(task)

    async def take(self, smtp, envelope):
        await self.s.stalled("end")
        # The whole mail is here: kept, whether the client still waits for
        # the answer or not (real servers queue it, then answer).
        if smtp.transport is None or smtp.transport.is_closing():
            self.s.event("the client left; the mail is kept")
        answer = self.s.behaviour().get("data")
        if answer:
            self.s.event("answered " + answer)
            return answer
        self.s.received += 1
        n = self.s.received
        with open(os.path.join(self.s.dir, "received", "%d.eml" % n), "wb") as f:
            f.write(envelope.original_content)
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        record = {"from": envelope.mail_from, "to": list(envelope.rcpt_tos),
                  "subject": str(msg["Subject"]), "text": msg.get_content(),
                  "message_id": str(msg["Message-ID"])}
        with open(os.path.join(self.s.dir, "received.log"), "a") as f:
            f.write(json.dumps(record) + "\n")
        answer = "250 2.0.0 Ok: queued as T%04d" % n
        late = self.s.behaviour().get("late")
        if late:
            self.s.event("kept T%04d, answering in %s s" % (n, late))
            await asyncio.sleep(float(late))
        self.s.event("answered " + answer)
        return answer


class Smtp(SMTP):
    """The greeting as the behaviour says; the rest is aiosmtpd's."""
    server = None

    async def _handle_client(self):
        s = self.server
        s.connections += 1
        with open(os.path.join(s.dir, "connections.tmp"), "w") as f:
            f.write("%d\n" % s.connections)
        os.replace(os.path.join(s.dir, "connections.tmp"), os.path.join(s.dir, "connections"))
        s.event("connect")
        greet = s.behaviour().get("greet")
        if greet:
            await self.push(greet)
            self.transport.close()
            return
        await super()._handle_client()


class Control(Controller):
    def factory(self):
        return Smtp(self.handler, **self.SMTP_kwargs)


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    dir = args.pop(0)
    opts = {"--port": "0", "--cert": None, "--key": None, "--user": None}
    implicit = False
    while args:
        a = args.pop(0)
        if a == "--tls":
            implicit = True
        elif a in opts:
            opts[a] = args.pop(0)
        else:
            sys.exit("smtp_server.py: unknown option " + a)
    server = Server(dir, opts["--user"])
    Smtp.server = server
    context = None
    if opts["--cert"]:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(opts["--cert"], opts["--key"])

    def authenticator(smtp, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and
              auth_data.login.decode() == server.user and
              auth_data.password.decode() == server.password())
        server.event("auth ok" if ok else "auth refused")
        answer = server.behaviour().get("auth")
        if answer:
            return AuthResult(success=False, handled=False, message=answer)
        return AuthResult(success=ok, handled=False)

    kwargs = {"server_hostname": "smtp.test", "ident": "test server"}
    if opts["--user"]:
        kwargs.update(authenticator=authenticator, auth_required=True,
                      auth_require_tls=context is not None and not implicit)
    if context is not None and not implicit:
        kwargs.update(tls_context=context, require_starttls=True)
    port = int(opts["--port"])
    if port == 0:
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    controller = Control(Handler(server), hostname="127.0.0.1", port=port,
                         ssl_context=context if implicit else None, **kwargs)
    controller.start()
    with open(os.path.join(dir, "port.tmp"), "w") as f:
        f.write("listening %d\n" % port)
    os.replace(os.path.join(dir, "port.tmp"), os.path.join(dir, "port"))
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
