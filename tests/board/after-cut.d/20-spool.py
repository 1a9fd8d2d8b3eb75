#!/usr/bin/env python3
"""pigeon's spool after a power cut, in a run with --mail (RIG_MAIL=1: the
guard's mail goes through pigeon's spool to a relay on the board, and the
relay is away during the cuts, so every mail waits there). As the next boot
finds it before its guard starts: every queued mail (ID.mail) is whole, as
its pigeon wrote and synced it before it said so; nothing was moved aside
as unreadable (ID.broken) or refused; every mail the boot before found
queued is queued still; each has its alert's command line in the log. At
the last look, the relay started and the guard reloaded: the spool is
empty, and every mail that was ever queued left through the relay, each
once, with its alert in the log.

A half-written ID.tmp (its pigeon cut before it said the mail was queued)
may be found; the next pigeon removes it, or completes it when it is whole.
Whole, it counts as queued here too.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import boardlib as b  # noqa: E402

if os.environ.get("RIG_MAIL") != "1":
    sys.exit(0)
boot = os.environ["RIG_BOOT"]
state, previous, out = os.environ["RIG_STATE"], os.environ["RIG_PREVIOUS"], os.environ["RIG_OUT"]
final = boot == "final"
SPOOL = "orvex.spool"
MAGIC = b"pigeon-spool 1"


def files(folder):
    """The spool's files of a state: name -> bytes ({} without a spool)."""
    d = os.path.join(folder, SPOOL) if folder else ""
    if not d or not os.path.isdir(d):
        return {}
    got = {}
    for name in sorted(os.listdir(d)):
        if os.path.isfile(os.path.join(d, name)):
            with open(os.path.join(d, name), "rb") as f:
                got[name] = f.read()
    return got


def whole(data):
    """A spool entry's message when the entry is whole, else None: the
    magic line, the sender, one recipient at least, the size, an empty
    line, then the message of that size."""
    head, sep, message = data.partition(b"\n\n")
    lines = head.split(b"\n")
    if not sep or lines[0] != MAGIC:
        return None
    fields = lines[1:]
    sizes = [f[6:] for f in fields if f.startswith(b"bytes ")]
    if (not all(f.startswith((b"from ", b"to ", b"bytes ")) for f in fields)
            or sum(f.startswith(b"from ") for f in fields) != 1
            or not any(f.startswith(b"to ") for f in fields)
            or len(sizes) != 1 or not sizes[0].isdigit() or int(sizes[0]) != len(message)):
        return None
    return message


def queued(spool):
    """ID -> message of the mails a spool holds as queued: each ID.mail
    that is whole, and each whole ID.tmp (the next pigeon completes it)."""
    got = {}
    for name, data in spool.items():
        stem, _, kind = name.rpartition(".")
        if kind in ("mail", "tmp") and whole(data) is not None:
            got[stem] = whole(data)
    return got


def alerts(folder):
    """The mails the state's log says were started: (subject, text as shown)."""
    try:
        with open(os.path.join(folder, "orvex.log"), "rb") as f:
            return b.pigeon_lines(b.lines_of(f.read()))
    except OSError:
        return []


def in_log(messages, logged):
    """The mails among `messages` without an alert of their own in `logged`."""
    logged = list(logged)
    lost = []
    for m in messages:
        _, subject, text = b.message(m)
        key = (subject, b.shown(text))
        if key in logged:
            logged.remove(key)
        else:
            lost.append(key)
    return lost


spool = files(state)
if not final:
    mails = {n: d for n, d in spool.items() if n.endswith(".mail")}
    torn = [n for n, d in mails.items() if whole(d) is None]
    b.check("boot %s: each of the %d queued mails in the spool is whole" % (boot, len(mails)),
            not torn, "not: %s" % ", ".join(torn[:3]))
    aside = [n for n in spool if n.endswith((".broken", ".refused"))]
    b.check("boot %s: nothing in the spool is set aside (unreadable or refused)" % boot,
            not aside, ", ".join(aside[:3]))
    now = queued(spool)
    before = queued(files(previous))
    gone = sorted(set(before) - set(now))
    b.check("boot %s: the %d mails queued at the boot before are queued still" % (boot, len(before)),
            not gone, "gone: %s" % ", ".join(gone[:3]))
    lost = in_log(now.values(), alerts(state))
    b.check("boot %s: each queued mail has its alert in the log" % boot, not lost,
            "not in the log: %r" % lost[:3])
    b.done()

left = sorted(n for n in spool if n.endswith((".mail", ".tmp", ".new", ".broken", ".refused")))
b.check("the spool is empty once the relay is there", not left, ", ".join(left[:5]))
ever = {}
for name in sorted(os.listdir(out)):
    if name.startswith("state-") and name != "state-final":
        for m in queued(files(os.path.join(out, name))).values():
            ever[b.message(m)[0]] = m
relay = os.path.join(out, "smtp")
delivered = []
for name in sorted(os.listdir(relay)) if os.path.isdir(relay) else []:
    if name.endswith(".eml"):
        with open(os.path.join(relay, name), "rb") as f:
            delivered.append(f.read())
ids = [b.message(m)[0] for m in delivered]
missing = sorted(set(ever) - set(ids))
twice = sorted({i for i in ids if ids.count(i) > 1})
b.check("every one of the %d mails queued at a cut left through the relay (%d in all)"
        % (len(ever), len(ids)), not missing, "not: %s" % ", ".join(missing[:3]))
b.check("each mail left once", not twice, "twice or more: %s" % ", ".join(twice[:3]))
lost = in_log(delivered, alerts(state))
b.check("each mail that left has its alert in the log", not lost, "not in the log: %r" % lost[:3])
b.done()
