#!/usr/bin/python3
"""pigeon's own SMTP and spool against a real server on loopback.

    smtp_test.py PIGEON STOP_AT_LIBRARY

The server is tests/smtp_server.py (aiosmtpd) with STARTTLS, AUTH and a CA of
the test's own, told by each case what to answer. Each case runs pigeon as
the guard does (its working directory holding orvex.conf, the report lines
read from PIGEON_REPORT_FD) and looks at what the server took, what pigeon
reported and what is left in the spool. Needs python3-aiosmtpd and openssl;
exit status 77 (skipped) without them.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PIGEON = None
STOP_AT = None
HERE = os.path.dirname(os.path.abspath(__file__))
SUBJECT = "厨房危险(火灾)报警!!!"
CA = None  # the test CA's folder, made once


def wait_until(done, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.02)
    return done()


def make_ca(dir):
    """A CA, a certificate for localhost and 127.0.0.1, and one for another name."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=dir, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=orvex test CA")
    for name, san in (("right", "DNS:localhost,IP:127.0.0.1"), ("other", "DNS:other.example")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
            name + ".csr", "-subj", "/CN=" + san.split(",")[0][4:])
        with open(os.path.join(dir, name + ".ext"), "w") as f:
            f.write("subjectAltName=" + san + "\n")
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")


class Server:
    """smtp_server.py in a folder of its own, on a port kept across restarts."""

    def __init__(self, dir, cert="right", tls=False, user="kitchen@example.org", port=0):
        self.dir = dir
        os.makedirs(dir, exist_ok=True)
        self.port = port
        self.proc = None
        self.start(cert, tls, user)

    def start(self, cert="right", tls=False, user="kitchen@example.org"):
        try:
            os.unlink(os.path.join(self.dir, "port"))
        except FileNotFoundError:
            pass
        args = ["/usr/bin/python3", os.path.join(HERE, "smtp_server.py"), self.dir,
                "--port", str(self.port)]
        if cert:
            args += ["--cert", os.path.join(CA, cert + ".pem"),
                     "--key", os.path.join(CA, cert + ".key")]
        if tls:
            args.append("--tls")
        if user:
            args += ["--user", user]
        self.log = open(os.path.join(self.dir, "server.out"), "a")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log)
        port_file = os.path.join(self.dir, "port")
        if not wait_until(lambda: os.path.exists(port_file), 20):
            raise RuntimeError("the SMTP server did not start: " + self.output())
        with open(port_file) as f:
            self.port = int(f.read().split()[1])

    def output(self):
        try:
            with open(os.path.join(self.dir, "server.out")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None
            self.log.close()

    def behave(self, **how):
        with open(os.path.join(self.dir, "behaviour.tmp"), "w") as f:
            json.dump(how, f)
        os.replace(os.path.join(self.dir, "behaviour.tmp"), os.path.join(self.dir, "behaviour"))

    def password(self, pw):
        with open(os.path.join(self.dir, "password"), "w") as f:
            f.write(pw + "\n")

    def received(self):
        try:
            with open(os.path.join(self.dir, "received.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def events(self):
        try:
            with open(os.path.join(self.dir, "events.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def connections(self):
        """Connections from clients (the server's own readiness check is one)."""
        try:
            with open(os.path.join(self.dir, "connections")) as f:
                return int(f.read()) - 1
        except (FileNotFoundError, ValueError):
            return 0


class Ran:
    def __init__(self, proc, reports, err):
        self.status = proc.returncode
        self.reports = reports
        self.err = err

    def kinds(self):
        return [line.split(" ")[0] for line in self.reports]

    def line(self, kind):
        return next((line for line in self.reports if line.startswith(kind + " ")), "")

    def __str__(self):
        return "exit %s, reports %s, stderr %s" % (self.status, self.reports, self.err)


class Smtp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvex-smtp-")
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        self.server = Server(os.path.join(self.dir, "server"))
        self.server.password("secret")
        self.password_file = os.path.join(self.dir, "mail-password")
        with open(self.password_file, "w") as f:
            f.write("secret\n")
        os.chmod(self.password_file, 0o600)
        self.configure()

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def configure(self, security="starttls", host="localhost", user=True):
        mail = ['    SERVER = "%s:%d";' % (host, self.server.port),
                '    SECURITY = "%s";' % security,
                '    CA_FILE = "%s";' % os.path.join(CA, "ca.pem")]
        if user:
            mail += ['    USER = "kitchen@example.org";',
                     '    PASSWORD_FILE = "%s";' % self.password_file]
        with open(os.path.join(self.work, "orvex.conf"), "w") as f:
            f.write('global {\n    MAIL = "cook@example.org";\n}\nmail {\n' +
                    "\n".join(mail) + "\n}\n")

    def run_pigeon(self, args, env=None, wait=True):
        r, w = os.pipe()
        full = dict(os.environ, PIGEON_FROM="kitchen@example.org", PIGEON_REPORT_FD=str(w),
                    PIGEON_TIMEOUT="6")
        full.update(env or {})
        proc = subprocess.Popen([PIGEON] + args, cwd=self.work, env=full, pass_fds=(w,),
                                stderr=subprocess.PIPE)
        os.close(w)
        self.report_pipe = r
        if not wait:
            return proc
        return self.finish(proc)

    def finish(self, proc):
        with os.fdopen(self.report_pipe, "rb") as f:
            reports = f.read().decode().splitlines()
        err = proc.stderr.read().decode()
        proc.wait(60)
        return Ran(proc, reports, err)

    def mail(self, text, to="cook@example.org", env=None):
        return self.run_pigeon(["-r", to, "-s", SUBJECT, "-t", text], env)

    def queue(self):
        return sorted(os.listdir(os.path.join(self.work, "orvex.spool")))

    def mails_left(self):
        return [n for n in self.queue() if n.endswith(".mail")]

    def texts(self):
        return [m["text"] for m in self.server.received()]

    # --- The table ---------------------------------------------------------

    def test_each_answer_then_its_mend(self):
        """Each row: what the server does first, what pigeon must make of it,
        then the mend and the mail delivered once."""
        def greet_421():
            self.server.behave(greet="421 4.3.2 try again later")

        def bad_password():
            self.server.password("changed")

        def refused():
            self.server.stop()

        def other_name():
            self.server.stop()
            self.server.start(cert="other")

        def stall_mid_data():
            self.server.behave(stall="end")

        def late_250():
            # Past a third of PIGEON_TIMEOUT (6 s here), within the wait
            # for the answer to the message's end (five times it).
            self.server.behave(late=8)

        def clear():
            self.server.behave()

        def right_password():
            self.server.password("secret")

        def back():
            self.server.start()

        def right_name():
            self.server.stop()
            self.server.start()

        def restarted():
            # (The stalled server never finished the mail: a restart loses it.)
            self.server.stop()
            self.server.behave()
            self.server.start()

        rows = [
            # name, before, exit, report kind, words in it, mend
            ("accepted", None, 0, "delivered", "250 2.0.0 Ok: queued as T0001", None),
            ("421 then accepted", greet_421, 75, "waiting",
             "localhost greets with a refusal: 421 4.3.2 try again later", clear),
            ("535 then mended", bad_password, 77, "held",
             "localhost refused the login: 535 5.7.8 Authentication credentials invalid",
             right_password),
            ("connection refused then back", refused, 75, "waiting",
             "cannot reach localhost: ", back),
            ("a certificate for another name", other_name, 77, "held", "TLS with localhost: ",
             right_name),
            ("a server that stops answering mid-DATA, restarted", stall_mid_data, 75, "waiting",
             "localhost did not answer in time (after the mail's end)", restarted),
            ("a server that keeps the mail and answers 250 late", late_250, 0, "delivered",
             "250 2.0.0 Ok: queued as T0001", None),
        ]
        for name, before, status, kind, words, mend in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                if before:
                    before()
                started = time.monotonic()
                ran = self.mail("Temperature: 41.5°C (%s)" % name)
                # The try's bound: a third of PIGEON_TIMEOUT to the message's
                # end, five times it for the answer, the connection closed
                # without waiting for a QUIT's answer (which doubled it).
                self.assertLess(time.monotonic() - started, 2 + 30 + 13, str(ran))
                self.assertEqual(ran.status, status, str(ran))
                self.assertEqual(ran.kinds()[0], "queued", str(ran))
                self.assertIn(words, ran.line(kind), str(ran))
                self.assertEqual(ran.kinds()[-1], "left", str(ran))
                if mend is None:
                    self.assertEqual(ran.line("left"), "left 0 -1")
                    self.assertEqual(self.mails_left(), [])
                else:
                    self.assertEqual(len(self.mails_left()), 1, "it waits on disk")
                    self.assertRegex(ran.line("left"), r"^left 1 ([1-9]|[1-9][0-9]+)$")
                    mend()
                    again = self.run_pigeon(["-q", "--now"])
                    self.assertEqual(again.status, 0, str(again))
                    self.assertIn("delivered", again.kinds(), str(again))
                    self.assertEqual(self.mails_left(), [])
                self.assertTrue(wait_until(lambda: len(self.server.received()) >= 1))
                self.assertEqual(self.texts(), ["Temperature: 41.5°C (%s)" % name],
                                 "delivered once: " + "\n".join(self.server.events()))
                got = self.server.received()[0]
                self.assertEqual(got["to"], ["cook@example.org"])
                self.assertEqual(got["from"], "kitchen@example.org")
                self.assertEqual(got["subject"], SUBJECT)

    def test_a_try_at_a_server_that_stops_answering_ends_within_its_bound(self):
        """PIGEON_TIMEOUT as the guard gives it (60 s): up to the message's
        end a try has 20 s, whatever step the server stops at, and the
        connection is dropped without a QUIT that would wait as long again."""
        self.server.behave(stall="mail")
        started = time.monotonic()
        ran = self.mail("stalled", env={"PIGEON_TIMEOUT": "60"})
        took = time.monotonic() - started
        self.assertEqual(ran.status, 75, str(ran))
        self.assertIn("localhost did not answer in time (after MAIL)", ran.line("waiting"))
        self.assertLess(took, 30, str(ran))
        self.assertGreater(took, 15, "the bound is 20 s, not less: " + str(ran))

    def test_one_recipient_refused_the_other_gets_it(self):
        self.server.behave(rcpt={"owner@example.org": "550 5.1.1 no such user"})
        ran = self.mail("Kitchen danger", to="cook@example.org, owner@example.org")
        self.assertEqual(ran.status, 67, str(ran))
        self.assertIn("refused", ran.kinds())
        self.assertRegex(ran.line("refused"),
                         r"^refused \S+ owner@example.org 550 5.1.1 no such user$")
        self.assertIn("delivered", ran.kinds())
        self.assertEqual([m["to"] for m in self.server.received()], [["cook@example.org"]])
        self.assertEqual(self.mails_left(), [], "nothing left to try: no bounce, no retry")

    def test_a_recipient_to_come_again_gets_it_once_later(self):
        self.server.behave(rcpt={"owner@example.org": "450 4.2.1 mailbox busy"})
        ran = self.mail("Kitchen danger", to="cook@example.org, owner@example.org")
        self.assertEqual(ran.status, 0, str(ran))
        self.assertIn("waiting", ran.kinds())
        self.server.behave()
        again = self.run_pigeon(["-q", "--now"])
        self.assertEqual(again.status, 0, str(again))
        self.assertEqual([m["to"] for m in self.server.received()],
                         [["cook@example.org"], ["owner@example.org"]])

    def test_a_message_the_server_refuses_is_kept_never_retried(self):
        self.server.behave(data="554 5.7.1 looks like spam")
        ran = self.mail("first")
        self.assertEqual(ran.status, 67, str(ran))
        self.assertIn("localhost refused the mail: 554 5.7.1 looks like spam", ran.line("refused"))
        self.assertEqual(len([n for n in self.queue() if n.endswith(".refused")]), 1)
        self.server.behave()
        ran = self.mail("second")
        self.assertEqual(ran.status, 0, str(ran))
        again = self.run_pigeon(["-q", "--now"])
        self.assertEqual(self.texts(), ["second"])
        listed = subprocess.run([PIGEON, "--list"], cwd=self.work, capture_output=True,
                                text=True)
        self.assertRegex(listed.stdout, r"^\S+ refused 0 cook@example.org\n$")

    def test_held_mails_wait_and_go_oldest_first_each_once_without_knocking(self):
        self.server.password("changed")
        first = self.mail("one")
        self.assertEqual(first.status, 77, str(first))
        knocks = self.server.connections()
        # While held, a new mail waits with the others: no connection, no bounce.
        for text in ("two", "three"):
            ran = self.mail(text)
            self.assertEqual(ran.status, 77, str(ran))
            self.assertEqual(ran.kinds(), ["queued", "held", "left"])
        self.assertEqual(self.run_pigeon(["-q"]).status, 77)
        self.assertEqual(self.server.connections(), knocks, "the server is let rest")
        self.assertEqual(len(self.mails_left()), 3)
        listed = subprocess.run([PIGEON, "--list"], cwd=self.work, capture_output=True, text=True)
        lines = listed.stdout.splitlines()
        self.assertEqual(len(lines), 3, listed.stdout)
        for line in lines:
            self.assertRegex(line, r"^\d{10}\.\d{9}-\d+ held \d{10} cook@example.org localhost "
                                   r"refused the login: 535 ")
        self.server.password("secret")
        ran = self.run_pigeon(["-q", "--now"])
        self.assertEqual(ran.status, 0, str(ran))
        self.assertEqual(self.texts(), ["one", "two", "three"])
        self.assertEqual(self.mails_left(), [])

    def test_a_waiting_mail_backs_off(self):
        self.server.behave(greet="421 4.3.2 try again later")
        ran = self.mail("one")
        self.assertEqual(ran.line("waiting").split(" ")[2], "5", str(ran))
        knocks = self.server.connections()
        ran = self.mail("two")
        self.assertEqual(ran.kinds(), ["queued", "waiting", "left"], str(ran))
        self.assertEqual(self.server.connections(), knocks, "no knock during the back-off")
        ran = self.run_pigeon(["-q", "--now"])
        self.assertEqual(ran.line("waiting").split(" ")[2], "10", "doubled: " + str(ran))

    def test_the_bound_keeps_the_first_and_the_newest(self):
        self.server.stop()
        texts = ["mail %d" % i for i in range(7)]
        said = []
        for t in texts:
            said += self.mail(t, env={"PIGEON_SPOOL_MAX": "3"}).reports
        self.assertEqual(len(self.mails_left()), 3, self.queue())
        self.assertEqual(len([l for l in said if l.startswith("full ")]), 1, said)
        self.assertTrue(any(l.startswith("dropped ") for l in said), said)
        self.server.start()
        ran = self.run_pigeon(["-q", "--now"])
        self.assertEqual(ran.status, 0, str(ran))
        self.assertEqual(self.texts(), ["mail 0", "mail 5", "mail 6"])

    def test_implicit_tls_and_plain_text_to_loopback(self):
        self.server.stop()
        self.server.start(tls=True)
        self.configure(security="tls")
        ran = self.mail("over TLS")
        self.assertEqual(ran.status, 0, str(ran))
        self.server.stop()
        self.server.start(cert=None, user=None)
        self.configure(security="none", host="127.0.0.1", user=False)
        ran = self.mail("in plain text to loopback")
        self.assertEqual(ran.status, 0, str(ran))
        self.assertEqual(self.texts(), ["over TLS", "in plain text to loopback"])

    def test_a_module_made_wrong_holds_the_mails_until_it_is_mended(self):
        conf = os.path.join(self.work, "orvex.conf")
        with open(conf) as f:
            good = f.read()
        with open(conf, "w") as f:
            f.write(good.replace("SERVER =", "SERVR ="))
        ran = self.mail("held by a typo")
        self.assertEqual(ran.status, 77, str(ran))
        self.assertIn("orvex.conf: mail: unknown key SERVR", ran.line("held"))
        self.assertEqual(self.server.connections(), 0)
        with open(conf, "w") as f:
            f.write(good)
        ran = self.run_pigeon(["-q", "--now"])
        self.assertEqual(ran.status, 0, str(ran))
        self.assertEqual(self.texts(), ["held by a typo"])

    def test_without_the_report_pipe_a_person_reads_it(self):
        self.server.password("changed")
        env = dict(os.environ, PIGEON_FROM="kitchen@example.org")
        r = subprocess.run([PIGEON, "-r", "cook@example.org", "-s", SUBJECT, "-t", "x"],
                           cwd=self.work, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 77)
        self.assertIn("pigeon: HELD: localhost refused the login: 535 5.7.8 Authentication "
                      "credentials invalid; 1 mail waits on disk, tried again in 5 min (or now: "
                      "pigeon -q --now)", r.stderr)
        self.assertNotIn("secret", r.stderr)

    # --- kill -9 at each step ----------------------------------------------

    def test_kill_at_each_step_loses_nothing_and_sends_twice_only_in_the_window(self):
        # How pigeon is stopped, and how many copies the server may then keep:
        # one, but two when the server had the whole mail (it queues it and
        # answers 250, or answers while pigeon is gone) and pigeon died
        # before it marked the mail: the one window SMTP cannot close.
        rows = [
            ("while writing the mail, before its rename", {"client": "renameat:.tmp"}, 1),
            ("waiting for the greeting's reply", {"server": "ehlo"}, 1),
            ("waiting for the reply to MAIL", {"server": "mail"}, 1),
            ("waiting for the reply to RCPT", {"server": "rcpt"}, 1),
            ("waiting for the reply to the message's end", {"server": "end"}, 2),
            ("after the server's 250, before the mail is marked", {"client": "unlinkat:.mail"},
             2),
        ]
        for name, stop, copies in rows:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                env = {"LD_PRELOAD": STOP_AT, "ASAN_OPTIONS": "verify_asan_link_order=0:" +
                       os.environ.get("ASAN_OPTIONS", "")}
                if "client" in stop:
                    env["PIGEON_STOP_AT"] = stop["client"]
                else:
                    self.server.behave(stall=stop["server"])
                proc = self.run_pigeon(["-r", "cook@example.org", "-s", SUBJECT, "-t", name],
                                       env=env, wait=False)

                def stopped():
                    if "client" in stop:
                        with open("/proc/%d/stat" % proc.pid) as f:
                            return f.read().rsplit(")", 1)[1].split()[0] == "T"
                    return "stalled " + stop["server"] in self.server.events()
                self.assertTrue(wait_until(stopped), name + ": " + "\n".join(self.server.events()))
                proc.send_signal(signal.SIGKILL)
                ran = self.finish(proc)
                self.assertEqual(ran.status, -signal.SIGKILL)
                self.server.behave()
                again = self.run_pigeon(["-q", "--now"])
                self.assertEqual(again.status, 0, str(again))
                if stop.get("client") == "renameat:.tmp":
                    self.assertRegex(again.line("recovered"), r"^recovered \S+ completed$")
                self.assertEqual(self.mails_left(), [])
                self.assertEqual([n for n in self.queue() if n.endswith((".tmp", ".new"))], [])
                self.assertTrue(wait_until(lambda: len(self.server.received()) >= copies))
                self.assertEqual(self.texts(), [name] * copies, "\n".join(self.server.events()))

    def test_a_rewrite_cut_short_is_completed(self):
        """One recipient took it, the other is to come again: the entry is
        written anew for that one; killed before its rename, the next pass
        completes it and nobody gets the mail twice."""
        self.server.behave(rcpt={"owner@example.org": "450 4.2.1 mailbox busy"})
        env = {"LD_PRELOAD": STOP_AT, "PIGEON_STOP_AT": "renameat:.new",
               "ASAN_OPTIONS": "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", "")}
        proc = self.run_pigeon(["-r", "cook@example.org, owner@example.org", "-s", SUBJECT,
                                "-t", "two of them"], env=env, wait=False)

        def stopped():
            with open("/proc/%d/stat" % proc.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"
        self.assertTrue(wait_until(stopped))
        proc.send_signal(signal.SIGKILL)
        self.finish(proc)
        self.server.behave()
        again = self.run_pigeon(["-q", "--now"])
        self.assertEqual(again.status, 0, str(again))
        self.assertRegex(again.line("recovered"), r"^recovered \S+ completed$")
        self.assertEqual([m["to"] for m in self.server.received()],
                         [["cook@example.org"], ["owner@example.org"]])


def main():
    global PIGEON, STOP_AT, CA
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    PIGEON = os.path.abspath(sys.argv[1])
    STOP_AT = os.path.abspath(sys.argv[2])
    have = subprocess.run(["/usr/bin/python3", "-c", "import aiosmtpd"],
                          capture_output=True).returncode == 0 and shutil.which("openssl")
    if not have:
        print("skipped: needs python3-aiosmtpd and openssl")
        sys.exit(77)
    CA = tempfile.mkdtemp(prefix="orvex-smtp-ca-")
    try:
        make_ca(CA)
        suite = unittest.TestLoader().loadTestsFromTestCase(Smtp)
        ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    finally:
        shutil.rmtree(CA, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
