#!/usr/bin/env python3
"""The board's UART checks of one session (board_test.sh): what the board's
guard logged, against what the node sent and what the oracle (the same
guard on the host, fed the same bytes from a pseudo-terminal) logged.

    uart_checks.py WORK NAME
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardlib as b  # noqa: E402

work, name = sys.argv[1], sys.argv[2]


def read(path):
    with open(path, "rb") as f:
        return f.read()


log = read(os.path.join(work, "log-" + name))
oracle = read(os.path.join(work, "oracle-%s.log" % name))
sent = read(os.path.join(work, "sent-" + name))
status = json.loads(read(os.path.join(work, "status-%s.json" % name)))
mails = b.mails(os.path.join(work, "mail-" + name))

# The same bytes, read by the same guard: the same log, but for what each
# guard's clock said (the board's clock is not the host's).
same, theirs = b.clock_free(log), b.clock_free(oracle)
at = b.first_difference(same, theirs)
near = slice(max(0, (at or 0) - 40), (at or 0) + 40)
b.check("%s: the board's log is, byte for byte, the oracle's for the same bytes, the moments "
        "on their clocks aside (%d bytes)" % (name, len(log)), at is None,
        "first difference at byte %s: board %r, oracle %r" % (at, same[near], theirs[near]))

REPORT = re.compile(rb"(Temperature: [0-9.]+\xc2\xb0C|Onboard temperature [0-9.]+\xc2\xb0C "
                    rb"[0-9.]+\xc2\xb0F|CO Concentration: [0-9.]+ ppm|CO2 Concentration: "
                    rb"[0-9.]+ ppm)")
lines = sent.split(b"\n")[:-1]
clean = [line for line in lines if b"\0" not in line and REPORT.fullmatch(line)]
zeroed = [line for line in lines if b"\0" in line]
readings = [line for line in b.lines_of(log) if b.READING.match(line.decode("utf-8", "replace"))]
# A reading more would be one of a line cut by a BREAK or of the noise of a
# wrong speed; one less, a clean report lost on the way.
b.check("%s: one reading for each clean report sent, none of a line with a BREAK or of noise "
        "(%d of %d)" % (name, len(readings), len(clean)), len(readings) == len(clean))
link = status.get("link", {})
b.check("%s: status counts each line with a zero byte as a line error (%s of %d)"
        % (name, link.get("line_errors"), len(zeroed)), link.get("line_errors") == len(zeroed))

started = b.pigeon_lines(b.lines_of(log))
left = [(s, b.shown(t)) for s, t in mails]
b.check("%s: a mail left the board for each mail the log started (%d, %d)"
        % (name, len(left), len(started)), sorted(left) == sorted(started),
        "left %r, started %r" % (left[:4], started[:4]))
subjects = [s for s, _ in mails]
if name == "uart":
    b.check("uart: the silence was mailed once, and the node's return",
            subjects.count(b.SILENCE) == 1 and subjects.count(b.RESTORED) == 1, repr(subjects))
if name == "fire":
    texts = [t for s, t in mails if s == b.ALARM]
    b.check("fire: the fire's alarm mails went out (%d: room temperature and danger)" % len(texts),
            any(t.startswith("Temperature") for t in texts)
            and any("danger" in t for t in texts), repr(texts))
b.done()
