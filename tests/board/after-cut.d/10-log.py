#!/usr/bin/env python3
"""orvex.log after a power cut, as the next boot finds it before its guard
starts: the guards before this one left no NUL and no torn line among the
whole lines, each guard's first line stands on a line of its own, nothing
whole was taken back, and every mail that left the board has its command
line in the log of the boot that sent it (synced before the mail started).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import boardlib as b  # noqa: E402

boot = os.environ["RIG_BOOT"]
state, previous, out = os.environ["RIG_STATE"], os.environ["RIG_PREVIOUS"], os.environ["RIG_OUT"]
final = boot == "final"


def log_of(folder):
    try:
        with open(os.path.join(folder, "orvex.log"), "rb") as f:
            return f.read()
    except OSError:
        return None


log = log_of(state)
if log is None:
    b.check("boot %s: orvex.log is there" % boot, not previous, "gone")
    b.done()
keep = b.whole_end(log)
whole = log[:keep]
if final:
    b.check("the last log ends with a whole line", keep == len(log),
            "%d bytes after its last line feed" % (len(log) - keep))
b.check("boot %s: no NUL byte among the whole lines" % boot, b"\0" not in whole,
        "at byte %d" % whole.find(b"\0"))
bad = [line for line in b.lines_of(log) if not b.well_formed(line)]
b.check("boot %s: every whole line is one the guard writes (no torn line)" % boot, not bad,
        "%d not, the first %r" % (len(bad), bad[0][:120] if bad else b""))

# Where the guard of the boot before began: the end of the whole lines it found.
starts = os.path.join(out, "starts")
began = {}
if os.path.exists(starts):
    with open(starts) as f:
        for row in f:
            n, at = row.split()
            began[n] = int(at)
# The boot before: the one this state is the end of.
last = os.path.basename(previous).split("-")[-1] if final else str(int(boot) - 1)
before = (log_of(previous) if previous else None) or b""
at = began.get(last, 0)
b.check("boot %s: the guard before kept every whole line it found" % boot,
        log[:at] == before[:at], "the log's first %d bytes changed" % at)
b.check("boot %s: the first line of the boot before is on a line of its own" % boot,
        at == 0 or len(log) <= at or log[at - 1:at] == b"\n", "byte %d" % at)
# The mails that boot sent, each with its command line in its own part of
# the log (the whole of it: the line was synced before the mail started).
sent = b.mails(os.path.join(out, "mail"), last)
logged = b.pigeon_lines(b.lines_of(log[at:]))
lost = []
for subject, text in sent:
    key = (subject, b.shown(text))
    if key in logged:
        logged.remove(key)
    else:
        lost.append(key)
b.check("boot %s: each of the %d mails of the boot before has its alert in the log"
        % (boot, len(sent)), not lost, "not in the log: %r" % lost[:3])
if not final:
    with open(starts, "a") as f:
        f.write("%s %d\n" % (boot, keep))
b.done()
