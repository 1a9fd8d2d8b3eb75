#!/usr/bin/env python3
"""The node's end of the virtual board's UART, on the host.

Connects to qemu's chardev of the board's PL011 (a telnet socket on
loopback: a BREAK is telnet's IAC BRK, which qemu hands to the PL011 as a
break) and sends one phase after another, each given on the command line:

  sim:ARGS...        runs the project's simulator (orvex-node-sim ARGS, its
                     link in the work folder) and relays every byte it sends
  calm:S             the simulator's calm scenario for S seconds
  breaks:N           N reports, each cut by a BREAK at a place of its own,
                     between clean ones; then N BREAKs between reports
  baud:RATE:N        N reports from a node at RATE baud, as a 9600-baud
                     receiver takes them (qemu's PL011 ignores the speed and
                     sets no framing flag: the bytes come as data)
  silence:S          nothing for S seconds
  wait:FILE          nothing until FILE exists (the host's word to go on)

Every byte sent is also written to the oracle's pseudo-terminal (--oracle
LINK: a guard on the host reads it), a BREAK as the zero byte the guest's
driver makes of it; --record FILE gets the same bytes. What came back from
the board (its transmit line) is counted in --echo FILE, the BREAKs sent in
--counts FILE. Phase lines go to standard output: `phase NAME: what it sent`.
"""
import argparse
import os
import pty
import random
import signal
import socket
import subprocess
import sys
import termios
import time
import tty

IAC, BRK = 255, 243


class Link:
    def __init__(self, port, oracle, record):
        self.sock = None
        for _ in range(600):
            try:
                self.sock = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.1)
        if self.sock is None:
            sys.exit("feeder: qemu's socket on port %d never answered" % port)
        self.sock.setblocking(True)
        self.back = 0  # bytes the board sent, telnet's own negotiation aside
        self.master = None
        if oracle:
            self.master, slave = pty.openpty()
            tty.setraw(slave)
            if os.path.lexists(oracle):
                os.unlink(oracle)
            os.symlink(os.ttyname(slave), oracle)
            self.slave = slave  # kept open: the oracle's link lives across its opens
        self.record = open(record, "ab")
        self.breaks = 0

    def drain_back(self):
        """Reads what the board sent back, without waiting; telnet's
        negotiation (IAC and its option bytes) is not the board's."""
        self.sock.setblocking(False)
        try:
            while True:
                data = self.sock.recv(4096)
                if not data:
                    break
                i = 0
                while i < len(data):
                    if data[i] == IAC:
                        i += 3 if i + 1 < len(data) and data[i + 1] >= 251 else 2
                        continue
                    self.back += 1
                    i += 1
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)

    def send(self, data):
        self.sock.sendall(data.replace(b"\xff", b"\xff\xff"))
        if self.master is not None:
            os.write(self.master, data)
        self.record.write(data)
        self.record.flush()
        self.drain_back()

    def brk(self):
        self.sock.sendall(bytes([IAC, BRK]))
        # The guest's driver gives a zero byte for it (no IGNBRK, BRKINT or
        # PARMRK): the oracle gets what the guard reads.
        if self.master is not None:
            os.write(self.master, b"\0")
        self.record.write(b"\0")
        self.record.flush()
        self.breaks += 1


def report(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return "Temperature: %.2f°C" % rng.uniform(18, 30)
    if kind == 1:
        t = rng.uniform(28, 34)
        return "Onboard temperature %.2f°C %.2f°F" % (t, t * 9 / 5 + 32)
    if kind == 2:
        return "CO Concentration: %.2f ppm" % rng.uniform(0, 9)
    return "CO2 Concentration: %.2f ppm" % rng.uniform(400, 800)


running = []  # the simulator under way, ended with us


def stop(signo, frame):
    for sim in running:
        sim.terminate()
        sim.wait()
    sys.exit(1)


def relay_sim(link, work, args):
    """Runs the simulator on a link of its own and relays what it sends."""
    path = os.path.join(work, "sim-link-%d-%d" % (os.getpid(), len(running)))
    sim = subprocess.Popen([os.environ.get("ORVEX_NODE_SIM", "orvex-node-sim"), "--link", path]
                           + args, stdout=subprocess.DEVNULL)
    running.append(sim)
    for _ in range(200):
        if os.path.exists(path) or sim.poll() is not None:
            break
        time.sleep(0.05)
    if not os.path.exists(path):
        sys.exit("feeder: orvex-node-sim made no link")
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY)
    tty.setraw(fd)
    sent = 0
    os.set_blocking(fd, False)
    while True:
        try:
            data = os.read(fd, 4096)
        except BlockingIOError:
            data = None
        except OSError:
            break  # its end is gone: the simulator ended
        if data:
            link.send(data)
            sent += len(data)
        elif data == b"" or sim.poll() is not None:
            break  # its end is closed, or it ended with nothing left
        else:
            time.sleep(0.01)
    os.close(fd)
    sim.wait()
    running.remove(sim)
    return "%d bytes of orvex-node-sim %s" % (sent, " ".join(args))


def uart_as_received(data, sender_baud, receiver_baud=9600):
    """The bytes a receiver at receiver_baud makes of `data` sent 8N1 at
    sender_baud: the line sampled as a UART does (a start bit's falling
    edge, each bit read in its middle); a byte whose stop bit reads low is a
    framing error, which a real UART flags and qemu's cannot (it comes as
    data here, as on the rig)."""
    bits = []
    for b in data:
        bits += [0] + [(b >> i) & 1 for i in range(8)] + [1]
    bits += [1] * 20
    level = lambda t: bits[min(int(t * sender_baud), len(bits) - 1)]
    out = bytearray()
    t, end, step = 0.0, len(bits) / sender_baud, 1.0 / receiver_baud
    fine = 1.0 / (16 * receiver_baud)
    while t < end:
        if level(t) == 1:
            t += fine
            continue
        byte = 0
        for i in range(8):
            byte |= level(t + (1.5 + i) * step) << i
        out.append(byte)
        t += 9.5 * step  # to the stop bit's middle, then look for the next edge
    return bytes(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--oracle", default="")
    p.add_argument("--record", required=True)
    p.add_argument("--echo", required=True)
    p.add_argument("--counts", required=True)
    p.add_argument("--seed", type=int, default=38)
    p.add_argument("phases", nargs="+")
    a = p.parse_args()
    signal.signal(signal.SIGTERM, stop)
    rng = random.Random(a.seed)
    link = Link(a.port, a.oracle, a.record)
    for phase in a.phases:
        name, _, rest = phase.partition(":")
        if name == "sim":
            said = relay_sim(link, a.work, rest.split())
        elif name == "calm":
            said = relay_sim(link, a.work, ["--scenario", "calm", "--duration", rest,
                                            "--seed", str(a.seed)])
        elif name == "breaks":
            n = int(rest)
            for _ in range(n):
                line = report(rng).encode()
                cut = rng.randrange(1, len(line))
                link.send(report(rng).encode() + b"\n" + line[:cut])
                link.brk()
                link.send(line[cut:] + b"\n")
                time.sleep(0.2)
            for _ in range(n):
                link.send(report(rng).encode() + b"\n")
                link.brk()
                link.send(report(rng).encode() + b"\n")
                time.sleep(0.2)
            link.send(report(rng).encode() + b"\n")
            said = "%d BREAKs inside reports, %d between them" % (n, n)
        elif name == "baud":
            rate, n = (int(x) for x in rest.split(":"))
            clean = "".join(report(rng) + "\n" for _ in range(n)).encode()
            garbled = uart_as_received(clean, rate)
            for i in range(0, len(garbled), 96):
                link.send(garbled[i:i + 96])
                time.sleep(0.1)
            # A line of its own for what the noise left unfinished.
            link.send(b"\n" + report(rng).encode() + b"\n")
            said = "%d reports at %d baud, %d bytes as received" % (n, rate, len(garbled))
        elif name == "silence":
            time.sleep(float(rest))
            said = "nothing for %s s" % rest
        elif name == "wait":
            while not os.path.exists(rest):
                link.drain_back()
                time.sleep(0.1)
            said = "waited for " + os.path.basename(rest)
        else:
            sys.exit("feeder: no such phase: " + phase)
        link.drain_back()
        with open(a.echo, "w") as f:
            f.write("%d\n" % link.back)
        with open(a.counts, "w") as f:
            f.write("breaks %d\n" % link.breaks)
        print("phase %s: %s" % (name, said), flush=True)


if __name__ == "__main__":
    main()
