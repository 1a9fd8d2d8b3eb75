#!/usr/bin/python3
"""pigeon through the queueing transport of the deployment guide (dma).

    transport_test.py PIGEON UNIT

The test runs in private mount and PID namespaces: dma's configuration
directory /etc/dma is replaced there by one of the test's own, whose spool and
smarthost (an SMTP sink on a loopback port) are the test's too, so nothing of
the machine's own mail set-up is read or changed. Needs root, dma and
python3-aiosmtpd; exit status 77 (skipped) otherwise.
"""
import email
import email.policy
import grp
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PIGEON = None
UNIT = None
Sink = None  # smtp_sink.Sink, once aiosmtpd is known to be there
DMA = "/usr/sbin/dma"
SUBJECT = "厨房危险(火灾)报警!!!"


def wait_until(done, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.05)
    return done()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reap():
    """We are process 1 of the namespace: orphans are ours to reap."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def dma_processes():
    reap()
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() == "dma":
                        found.append(int(pid))
            except OSError:
                pass
    return found


class Transport(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvex-transport-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.spool = os.path.join(self.dir, "spool")
        etc = os.path.join(self.dir, "etc")
        os.mkdir(self.spool)
        os.mkdir(etc)
        # As the Debian package lays them out: the spool and the
        # configuration belong to group mail, which dma runs as.
        shutil.chown(self.spool, group="mail")
        os.chmod(self.spool, 0o2770)
        conf = os.path.join(etc, "dma.conf")
        with open(conf, "w") as f:
            f.write("SMARTHOST 127.0.0.1\nPORT %d\nSPOOLDIR %s\nNULLCLIENT\n"
                    "MAILNAME kitchen.example\n" % (self.port, self.spool))
        open(os.path.join(etc, "auth.conf"), "w").close()
        for name in ("dma.conf", "auth.conf"):
            shutil.chown(os.path.join(etc, name), group="mail")
            os.chmod(os.path.join(etc, name), 0o640)
        subprocess.run(["mount", "--bind", etc, "/etc/dma"], check=True)
        self.sink = None

    def tearDown(self):
        if self.sink:
            self.sink.stop()
        self.stop_transport()
        subprocess.run(["umount", "/etc/dma"])
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop_transport(self):
        for pid in dma_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.assertTrue(wait_until(lambda: not dma_processes()))

    def queued(self):
        return sorted(n for n in os.listdir(self.spool) if n.startswith("Q"))

    def pigeon(self, recipients, text):
        env = dict(os.environ, PIGEON_SENDMAIL=DMA, PIGEON_FROM="kitchen@kitchen.example")
        return subprocess.run([PIGEON, "-r", recipients, "-s", SUBJECT, "-t", text], env=env,
                              capture_output=True, timeout=60)

    def test_an_alert_sent_while_the_relay_is_down_waits_and_arrives_once(self):
        text = 'Kitchen danger "$HOME" `id`; 45.2°C'
        r = self.pigeon("cook@example.org", text)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_until(lambda: len(self.queued()) == 1), os.listdir(self.spool))

        # The transport restarts (a reboot, a crash) before the relay is back.
        self.stop_transport()
        self.assertEqual(len(self.queued()), 1, "the queue must survive the transport")

        self.sink = Sink(self.port)
        subprocess.run([DMA, "-q"], check=True, timeout=60)
        self.assertTrue(wait_until(lambda: self.sink.received and not self.queued()),
                        (self.sink.received, os.listdir(self.spool)))
        subprocess.run([DMA, "-q"], check=True, timeout=60)  # nothing left to send
        self.assertTrue(wait_until(lambda: not dma_processes()))
        self.assertEqual(len(self.sink.received), 1)
        rcpts, content = self.sink.received[0]
        self.assertEqual(rcpts, ["cook@example.org"])
        msg = email.message_from_bytes(content, policy=email.policy.default)
        self.assertEqual(str(msg["To"]), "cook@example.org")
        self.assertEqual(str(msg["From"]), "kitchen@kitchen.example")
        self.assertEqual(str(msg["Subject"]), SUBJECT)
        self.assertEqual(msg.get_content(), text)

    def test_a_list_reaches_every_recipient(self):
        self.sink = Sink(self.port)
        r = self.pigeon("cook@example.org, owner@example.org", "Kitchen danger")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_until(lambda: len(self.sink.received) >= 2 and not self.queued()))
        self.assertTrue(wait_until(lambda: not dma_processes()))
        # dma relays one copy per recipient; each names both in To.
        rcpts = sorted(r for envelope, _ in self.sink.received for r in envelope)
        self.assertEqual(rcpts, ["cook@example.org", "owner@example.org"])
        for _, content in self.sink.received:
            msg = email.message_from_bytes(content, policy=email.policy.default)
            self.assertEqual(str(msg["To"]), "cook@example.org, owner@example.org")
            self.assertEqual(msg.get_content(), "Kitchen danger")

    def test_the_units_user_queues_through_dma(self):
        """As the shipped unit runs pigeon: a user of its own without a name,
        its groups, its one capability and no new privileges (so dma's setgid
        bit does nothing and the group must come from the unit)."""
        with open(UNIT) as f:
            unit = dict(line.strip().split("=", 1) for line in f
                        if "=" in line and not line.lstrip().startswith("#"))
        self.assertEqual(unit.get("DynamicUser"), "yes")
        # orvex-watch (orvex.sock's group for orvex-web) is made by the
        # package, so a build machine lacks it; it plays no part in mail.
        groups = ",".join(str(grp.getgrnam(g).gr_gid) for g in unit["SupplementaryGroups"].split()
                          if g != "orvex-watch")
        cap = unit["AmbientCapabilities"].lower().replace("cap_", "")
        self.sink = Sink(self.port)
        env = dict(os.environ, PIGEON_SENDMAIL=DMA, PIGEON_FROM="kitchen@kitchen.example")
        os.chmod(self.dir, 0o755)
        r = subprocess.run(["setpriv", "--reuid=61184", "--regid=61184", "--groups=" + groups,
                            "--no-new-privs", "--inh-caps=-all,+" + cap,
                            "--ambient-caps=-all,+" + cap, "--bounding-set=-all,+" + cap, "--",
                            PIGEON, "-r", "cook@example.org", "-s", SUBJECT, "-t", "as the unit"],
                           env=env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_until(lambda: self.sink.received and not self.queued()),
                        (self.sink.received, os.listdir(self.spool)))
        msg = email.message_from_bytes(self.sink.received[0][1], policy=email.policy.default)
        self.assertEqual(msg.get_content(), "as the unit")

    def test_a_refused_list_sends_nothing(self):
        self.sink = Sink(self.port)
        for recipients in ("cook@example.org,,owner@example.org", "cook@example.org,",
                           "cook@example.org, <evil@example.net>owner@example.org"):
            r = self.pigeon(recipients, "Kitchen danger")
            self.assertEqual(r.returncode, 64, recipients)
            self.assertIn(b"pigeon: the address", r.stderr)
        self.assertEqual(self.queued(), [])
        self.assertEqual(self.sink.received, [])


def main():
    global PIGEON, UNIT, Sink
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    PIGEON = os.path.abspath(sys.argv[1])
    UNIT = os.path.abspath(sys.argv[2])
    have_aiosmtpd = subprocess.run(["/usr/bin/python3", "-c", "import aiosmtpd"],
                                   capture_output=True).returncode == 0
    if os.geteuid() != 0 or not os.access(DMA, os.X_OK) or not have_aiosmtpd:
        print("skipped: needs root, dma and python3-aiosmtpd")
        sys.exit(77)
    if os.environ.get("ORVEX_TRANSPORT_NS") != "1":
        # Again, inside namespaces of our own.
        env = dict(os.environ, ORVEX_TRANSPORT_NS="1")
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                            "--mount-proc", "/usr/bin/python3"] + sys.argv, env=env)
        sys.exit(r.returncode)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from smtp_sink import Sink
    suite = unittest.TestLoader().loadTestsFromTestCase(Transport)
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
