#!/usr/bin/env python3
"""A stand-in for the guard's orvex.sock: answers "watch\\n" with the watch stream.

--history SECONDS sends, to the first subscriber, readings from SECONDS ago
until now, one every --step seconds of their own time (a day in a moment),
with an alert and a danger report in its middle and a lost link for
--outage seconds before them, and in its last hours an alert of each other
cause; then, to every subscriber, a reading of each quantity every --live
seconds of real time. SIGUSR1 sets the kitchen on fire (CO 120 ppm and a
danger report with each live reading), SIGUSR2 puts it out. A connection
that sends nothing within a second gets a status object and is closed, as
orvexctl does."""
import argparse
import json
import math
import os
import select
import signal
import socket
import sys
import time

p = argparse.ArgumentParser()
p.add_argument("--socket", required=True)
p.add_argument("--history", type=float, default=0)
p.add_argument("--step", type=float, default=60)
p.add_argument("--outage", type=float, default=1800)
p.add_argument("--live", type=float, default=1)
a = p.parse_args()

THRESHOLDS = {"temperature": "50", "co": "40", "co2": "2000"}


def status(now):
    return {"kitchen": None, "guard": {"pid": os.getpid()},
            "link": {"state": "up"}, "node": {"silent": False},
            "thresholds": THRESHOLDS, "readings": {}, "time": now}


fire = False


def on_fire(signum, frame):
    global fire
    fire = signum == signal.SIGUSR1


signal.signal(signal.SIGUSR1, on_fire)
signal.signal(signal.SIGUSR2, on_fire)


def readings(t, burning=False):
    day = math.sin(t / 86400 * 2 * math.pi)
    return [("temperature", "%.3f" % (24 + 3 * day)),
            ("co", "120.00" if burning else "%.2f" % (8 + 4 * day)),
            ("co2", "%.2f" % (600 + 200 * day)), ("onboard_temperature", "%.02f" % (30 + day))]


# The history's later alerts: seconds before its end, cause, subject, text.
LATER = [
    (4 * 3600, "silence", "厨房监测中断!!!", "No report from the sensor node for 60 s; the last "
     "one came at 09:00:00."),
    (4 * 3600 - 300, "restored", "厨房监测恢复", "Reports from the sensor node resumed after 360 s "
     "without one."),
    (3 * 3600, "danger", "厨房危险(火灾)报警!!!", "Kitchen danger"),
    (3 * 3600 - 120, "all_clear", "厨房恢复正常", "No danger report for 60 s; the last one came "
     "at 10:00:00."),
    (2 * 3600, "test", "厨房报警测试", "A test of the kitchen alarm: every channel is tried."),
]


def line(obj):
    return (json.dumps(obj, ensure_ascii=False) + "\n").encode()


def history(now):
    out = []
    start = now - a.history
    middle = start + a.history / 2
    t = start
    alerted = False
    while t < now:
        if middle - a.outage <= t < middle:
            if not any(o.get("state") == "lost" for o in out[-50:]):
                out.append({"time": t, "kind": "link", "state": "lost"})
            t += a.step
            continue
        if t >= middle and not alerted:
            out.append({"time": t, "kind": "link", "state": "up"})
            out.append({"time": t, "kind": "reading", "name": "co", "value": "65.00"})
            out.append({"time": t, "kind": "alert", "cause": "co", "subject": "厨房危险(火灾)报警!!!",
                        "text": "请注意室内CO浓度65.000 ppm超过2次!\n"})
            out.append({"time": t + 1, "kind": "mail", "result": "sent"})
            out.append({"time": t + 2, "kind": "danger"})
            alerted = True
        for back, cause, subject, text in LATER:
            if a.history > back and now - back <= t < now - back + a.step:
                out.append({"time": t, "kind": "alert", "cause": cause, "subject": subject,
                            "text": text})
        for name, value in readings(t):
            out.append({"time": t, "kind": "reading", "name": name, "value": value})
        t += a.step
    return b"".join(line(o) for o in out)


try:
    os.unlink(a.socket)
except FileNotFoundError:
    pass
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(a.socket)
srv.listen(8)
srv.setblocking(False)
print("fake guard on", a.socket, flush=True)
subs = {}  # socket -> bytes to send
pending = {}  # socket -> (accepted at, bytes read)
sent_history = a.history <= 0
next_live = time.time()
while True:
    rl = [srv] + list(pending)
    wl = [s for s, b in subs.items() if b]
    r, w, _ = select.select(rl, wl, list(subs), 0.2)
    now = time.time()
    for s in r:
        if s is srv:
            c, _ = srv.accept()
            c.setblocking(False)
            pending[c] = (now, b"")
            continue
        at, got = pending[s]
        try:
            got += s.recv(100)
        except BlockingIOError:
            pass
        pending[s] = (at, got)
    for s, (at, got) in list(pending.items()):
        if got.startswith(b"watch\n"):
            del pending[s]
            data = line({"time": now, "kind": "hello", "status": status(now)})
            if not sent_history:
                data += history(now)
                sent_history = True
            subs[s] = data
        elif now - at > 1:
            del pending[s]
            try:
                s.send(json.dumps(status(now)).encode() + b"\n")
            except OSError:
                pass
            s.close()
    for s in w:
        try:
            n = s.send(subs[s])
            subs[s] = subs[s][n:]
        except BlockingIOError:
            pass
        except OSError:
            del subs[s]
            s.close()
    if now >= next_live:
        next_live = now + a.live
        for s in subs:
            subs[s] += b"".join(line({"time": now, "kind": "reading", "name": n, "value": v})
                                for n, v in readings(now, fire))
            if fire:
                subs[s] += line({"time": now, "kind": "danger"})
