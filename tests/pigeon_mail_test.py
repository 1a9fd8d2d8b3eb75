#!/usr/bin/python3
"""pigeon against standard mail tools.

    pigeon_mail_test.py PIGEON decode   Python's email package reads what pigeon writes
    pigeon_mail_test.py PIGEON smtp     msmtp delivers it to a local aiosmtpd server

Exit status 77 (skipped) when msmtp or aiosmtpd is not installed.
"""
import email
import email.policy
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PIGEON = None
SUBJECT = "厨房危险(火灾)报警!!!"


def pigeon(args, env):
    full = dict(os.environ)
    full.update(env)
    return subprocess.run([PIGEON] + args, env=full, capture_output=True, timeout=60)


def wait_until(done, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.02)
    return done()


class Workdir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pigeon-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Decoding(Workdir):
    """Messages composed by pigeon, read back by a standard decoder."""

    def compose(self, subject, text):
        capture = os.path.join(self.dir, "sendmail")
        saved = os.path.join(self.dir, "message")
        with open(capture, "w") as f:
            f.write('#!/bin/sh\ncat > "%s"\n' % saved)
        os.chmod(capture, 0o755)
        r = pigeon(["-r", "cook@example.org", "-s", subject, "-t", text],
                   {"PIGEON_SENDMAIL": capture})
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(saved, "rb") as f:
            return f.read()

    def test_subjects(self):
        subjects = [
            SUBJECT,
            SUBJECT * 9,
            "Kitchen alarm",
            "x" * 120,
            "mixed ü and 🔥 " * 8,
            "looks =?UTF-8?B?eA==?= encoded",
        ]
        for subject in subjects:
            raw = self.compose(subject, "t")
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            self.assertEqual(str(msg["Subject"]), subject)
            # The sendmail interface takes lines ended by LF alone.
            self.assertNotIn(b"\r", raw)
            head = raw.split(b"\n\n", 1)[0].decode("ascii")
            folded = re.search(r"^Subject:.*?\n(?! )", head + "\n", re.S | re.M).group(0)
            for line in folded.split("\n")[:-1]:
                if "=?" in line:
                    self.assertLessEqual(len(line), 76, line)
            # Python's own encoder writes 76-character words: count ours here.
            for word in re.findall(r"=\?[^?]+\?[BbQq]\?[^?]*\?=", folded):
                self.assertLessEqual(len(word), 75, word)

    def test_texts(self):
        texts = [
            "Temperature: 45.2°C",
            'Kitchen danger "$HOME" `id`; rm -rf / ; \'x\' \\',
            "CR inside\r and at the end\r",
            ".\n.leading dot\nFrom the kitchen\n",
            "厨房危险 with controls \x01\x1b",
            "y" * 3000,
        ]
        for text in texts:
            msg = email.message_from_bytes(self.compose(SUBJECT, text), policy=email.policy.default)
            # A CR at the end is a node's CR LF, no part of what a person reads.
            self.assertEqual(msg.get_payload(decode=True), text.rstrip("\r").encode("utf-8"))
            self.assertEqual(msg.get_content_type(), "text/plain")
        # Bytes that are no UTF-8 arrive as U+FFFD each: the mail says UTF-8 and is.
        raw = self.compose(SUBJECT, b"caf\xe9 \xff".decode("utf-8", "surrogateescape"))
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(msg.get_payload(decode=True), "caf\ufffd \ufffd".encode("utf-8"))
        self.assertEqual(msg.get_content(), "caf\ufffd \ufffd")
        self.assertFalse(msg.defects)

    def test_headers(self):
        msg = email.message_from_bytes(self.compose(SUBJECT, "t"), policy=email.policy.default)
        self.assertEqual(str(msg["To"]), "cook@example.org")
        self.assertRegex(str(msg["From"]), r"^orvex@.+")
        self.assertIsNotNone(msg["Date"].datetime)
        self.assertRegex(str(msg["Message-ID"]), r"^<[^<>@ ]+@[^<> ]+>$")
        self.assertEqual(str(msg["MIME-Version"]), "1.0")


class Smtp(Workdir):
    """A real delivery: pigeon, msmtp as the sendmail program, an SMTP server."""

    def setUp(self):
        super().setUp()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.maildir = os.path.join(self.dir, "mail")  # the server creates it
        self.server = subprocess.Popen(
            ["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:%d" % self.port,
             "-c", "aiosmtpd.handlers.Mailbox", self.maildir],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        self.assertTrue(wait_until(listening), "the SMTP server did not start")

        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        rc = os.path.join(self.home, ".msmtprc")
        with open(rc, "w") as f:
            f.write("defaults\nauth off\ntls off\n"
                    "account default\nhost 127.0.0.1\nport %d\nfrom orvex@test.example\n"
                    % self.port)
        os.chmod(rc, 0o600)

    def tearDown(self):
        if self.server.poll() is None:
            self.server.terminate()
            self.server.wait(timeout=30)
        super().tearDown()

    def through_msmtp_to_sink(self, recipients, text):
        """Sends through msmtp to a sink that keeps the envelope recipients (in
        place of the mailbox server); returns them and the message."""
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from smtp_sink import Sink
        self.server.terminate()
        self.server.wait(timeout=30)
        sink = Sink(self.port)
        try:
            r = pigeon(["-r", recipients, "-s", SUBJECT, "-t", text],
                       {"PIGEON_SENDMAIL": shutil.which("msmtp"), "HOME": self.home})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(wait_until(lambda: sink.received))
        finally:
            sink.stop()
        ((rcpts, content),) = sink.received
        return rcpts, content

    def test_alert_arrives(self):
        text = 'Temperature: 45.2°C "$HOME" `id`; .dot'
        r = pigeon(["-r", "cook@example.org", "-s", SUBJECT, "-t", text],
                   {"PIGEON_SENDMAIL": shutil.which("msmtp"), "HOME": self.home,
                    "PIGEON_FROM": "orvex@test.example"})
        self.assertEqual(r.returncode, 0, r.stderr)
        new = os.path.join(self.maildir, "new")
        self.assertTrue(wait_until(lambda: os.path.isdir(new) and os.listdir(new)))
        (name,) = os.listdir(new)
        with open(os.path.join(new, name), "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.default)
        self.assertEqual(str(msg["To"]), "cook@example.org")
        self.assertEqual(str(msg["From"]), "orvex@test.example")
        self.assertEqual(str(msg["Subject"]), SUBJECT)
        self.assertEqual(msg.get_content(), text)

    def test_a_list_is_one_message_to_every_recipient(self):
        rcpts, content = self.through_msmtp_to_sink("cook@example.org, owner@example.org", "x")
        self.assertEqual(rcpts, ["cook@example.org", "owner@example.org"])
        msg = email.message_from_bytes(content, policy=email.policy.default)
        self.assertEqual(str(msg["To"]), "cook@example.org, owner@example.org")

    def test_a_long_list_is_folded_and_taken_as_one_well_formed_message(self):
        """200 recipients: one To line would be some 5,000 characters, which an
        SMTP server refuses ("500 Line too long"); folded, every line is short."""
        recipients = ["cook%d@kitchen.example.org" % i for i in range(200)]
        rcpts, content = self.through_msmtp_to_sink(", ".join(recipients), "a fire")
        self.assertEqual(rcpts, recipients)
        for line in content.split(b"\r\n") if b"\r\n" in content else content.split(b"\n"):
            self.assertLessEqual(len(line), 78, line)
        msg = email.message_from_bytes(content, policy=email.policy.default)
        self.assertEqual(msg.defects, [])
        self.assertEqual(msg["To"].defects, ())
        self.assertEqual([a.addr_spec for a in msg["To"].addresses], recipients)
        self.assertEqual(msg.get_content(), "a fire")

    def test_an_unreachable_server_is_a_failure(self):
        self.server.terminate()
        self.server.wait(timeout=30)
        r = pigeon(["-r", "cook@example.org", "-s", SUBJECT, "-t", "x"],
                   {"PIGEON_SENDMAIL": shutil.which("msmtp"), "HOME": self.home})
        self.assertEqual(r.returncode, 75)
        self.assertRegex(r.stderr, rb"pigeon: .*msmtp failed with exit status \d+\n$")


def main():
    global PIGEON
    if len(sys.argv) != 3 or sys.argv[2] not in ("decode", "smtp"):
        sys.exit(__doc__)
    PIGEON = os.path.abspath(sys.argv[1])
    if sys.argv[2] == "smtp":
        have = subprocess.run(["/usr/bin/python3", "-c", "import aiosmtpd"],
                              capture_output=True).returncode == 0
        if not shutil.which("msmtp") or not have:
            print("skipped: needs msmtp and python3-aiosmtpd")
            sys.exit(77)
    suite = unittest.TestLoader().loadTestsFromTestCase(
        Decoding if sys.argv[2] == "decode" else Smtp)
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
