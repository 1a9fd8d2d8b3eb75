"""A nameserver on a loopback address that is no real resolver, for the
guard's MQTT client.

    fake_dns.py ADDRESS silent|first|nxdomain LOG

silent: reads every query and never answers (a router that is not up yet).
first: answers "no such name" to the queries of the first lookup (one
socket of the resolver: its A and AAAA queries) and never answers another.
nxdomain: answers "no such name" to every query. It listens on ADDRESS port
53 (UDP) and appends a line to LOG for each query: "PORT answered" or
"PORT silent", PORT being the asker's. The first line of LOG is "ready"
once it listens; it exits with status 2 when ADDRESS cannot be had."""
import socket
import sys

address, mode, log = sys.argv[1], sys.argv[2], sys.argv[3]
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    server.bind((address, 53))
except OSError:
    sys.exit(2)


def say(line):
    with open(log, "a") as f:
        f.write(line + "\n")


def no_such_name(query):
    """The query's header and question, as an answer with RCODE 3."""
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    end += 5  # the root label, the type and the class
    flags = bytes([0x80 | (query[2] & 0x79), 0x80 | 3])
    return query[:2] + flags + query[4:6] + b"\0\0\0\0\0\0" + query[12:end]


say("ready")
first = None
while True:
    query, asker = server.recvfrom(4096)
    if len(query) < 12:
        continue
    if first is None:
        first = asker
    answer = mode == "nxdomain" or (mode == "first" and asker == first)
    say("%d %s" % (asker[1], "answered" if answer else "silent"))
    if answer:
        server.sendto(no_such_name(query), asker)
