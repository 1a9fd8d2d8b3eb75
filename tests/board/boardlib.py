"""What the rigs' checks share: the guard's log lines, the mails that left
the board, one line per check."""
import email
import email.header
import email.policy
import os
import re
import sys

ALARM = "厨房危险(火灾)报警!!!"
SILENCE = "厨房监测中断!!!"
RESTORED = "厨房监测恢复"

NUMBER = r"(-?[0-9]+\.[0-9]{%d}|-?inf|-?nan)"
# Every line the guard writes to orvex.log, whole (its line feed aside).
LINES = [re.compile(p) for p in (
    r"",  # the empty line after a CO2 report
    r"Kitchen danger \(fire\) alarm detects CH4!!!",
    r'pigeon -r "[^"]*" -s "[^"]*" -t ".*"',
    r"mail not sent: .*",
    r"mail held: .*",
    r"mail no longer held: .*",
    r"mail refused: .*",
    r"Temperature: %s°C" % (NUMBER % 3),
    r"Onboard temperature %s°C %s°F" % (NUMBER % 2, NUMBER % 2),
    r"CO Concentration: %s ppm" % (NUMBER % 2),
    r"CO2 Concentration: %s ppm" % (NUMBER % 2),
    r"请注意室内温度%s°C超过[12]次!" % (NUMBER % 3),
    r"请注意室内CO浓度%s ppm超过[12]次!" % (NUMBER % 3),
    r"请注意室内CO2浓度%s ppm超过[12]次!" % (NUMBER % 3),
)]
READING = re.compile(r"(Temperature: |Onboard temperature |CO Concentration: |CO2 Concentration: )")
PIGEON = re.compile(r'pigeon -r "([^"]*)" -s "([^"]*)" -t "(.*)"')

failed = 0


def check(what, ok, why=""):
    """One check, one line; `why` says what went wrong."""
    global failed
    if ok:
        print("ok   " + what, flush=True)
    else:
        failed += 1
        print("FAIL " + what + (": " + why if why else ""), flush=True)
    return ok


def done():
    sys.exit(1 if failed else 0)


def whole_end(log):
    """Where the log's last whole line ends: NUL bytes at its end, and what
    follows its last line feed, are an unfinished write."""
    end = len(log)
    while end > 0 and log[end - 1] == 0:
        end -= 1
    return log.rfind(b"\n", 0, end) + 1


def well_formed(line):
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return any(p.fullmatch(text) for p in LINES)


def lines_of(log):
    """The whole lines of a log, without their line feeds."""
    return log[:whole_end(log)].split(b"\n")[:-1]


def shown(text):
    """A text as the guard's command line in the log shows it."""
    return "".join("\\x%02x" % ord(c) if ord(c) < 0x20 or ord(c) == 0x7f else c for c in text)


def mails(folder, boot=None):
    """The mails that left the board (of one boot): (subject, text) each."""
    out = []
    if not os.path.isdir(folder):
        return out
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".eml") or (boot is not None and name.split("-")[0] != str(boot)):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            _, subject, text = message(f.read())
        out.append((subject, text))
    return out


def message(data):
    """A mail's bytes as (its Message-ID, its subject, its text)."""
    m = email.message_from_bytes(data, policy=email.policy.default)
    subject = str(email.header.make_header(email.header.decode_header(m["Subject"] or "")))
    body = m.get_body(("plain",))
    text = body.get_content().rstrip("\r\n") if body is not None else ""
    return str(m["Message-ID"] or ""), subject, text


# What two guards that read the same bytes may still write differently: the
# moments on their clocks (a board's clock is not the host's) and how many
# seconds a silence or its end lasted (two guards read their clocks a moment
# apart). Each becomes one placeholder; every other byte stays as it was.
CLOCK = [
    (re.compile(rb"(?<![0-9])[0-9]{4}-[0-9]{2}-[0-9]{2}(?![0-9])"), b"YYYY-MM-DD"),
    (re.compile(rb"(?<![0-9])[0-9]{2}:[0-9]{2}(:[0-9]{2})?([+-][0-9]{4})?(?![0-9])"), b"HH:MM:SS"),
    (re.compile(rb"[0-9]+ s\b"), b"N s"),
]


def clock_free(data):
    """`data` with its dates, times of day and durations in seconds made
    placeholders (CLOCK)."""
    for pattern, placeholder in CLOCK:
        data = pattern.sub(placeholder, data)
    return data


def first_difference(a, b):
    """Where two byte strings first differ (the shorter one's length when
    one begins the other), or None when they are the same."""
    if a == b:
        return None
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


def pigeon_lines(lines):
    """The mails a log says were started: (subject, text as shown) each."""
    out = []
    for line in lines:
        m = PIGEON.fullmatch(line.decode("utf-8", "replace"))
        if m:
            out.append((m.group(2), m.group(3)))
    return out
