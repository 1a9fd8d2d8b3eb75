#!/usr/bin/env python3
"""A loopback HTTP(S) server for the HTTP client's tests.

Usage: http_server.py DIR [CERT KEY]

Listens on 127.0.0.1 (a free port, written to DIR/port once it listens) and
appends each request to DIR/requests.jsonl as it arrives: method, path,
headers (name, value pairs), the Title header decoded as RFC 2047 says, and
the body. How it answers comes from DIR/mode-SEGMENT (SEGMENT: the path's
first segment) or else DIR/mode, read at each request: a status ("200",
"404", "429", "500"), "hang" (no answer until the mode changes) or "close"
(the connection closed without an answer). With CERT and KEY it speaks TLS.
"""
import email.header
import http.server
import json
import os
import ssl
import sys
import threading
import time

DIR = sys.argv[1]
record_lock = threading.Lock()


def mode_for(path):
    segment = path.lstrip("/").split("/")[0].split("?")[0]
    for name in ("mode-" + segment, "mode"):
        try:
            with open(os.path.join(DIR, name)) as f:
                return f.read().strip() or "200"
        except FileNotFoundError:
            continue
    return "200"


def decoded(value):
    if value is None:
        return None
    parts = email.header.decode_header(value)
    return "".join(p.decode(c or "ascii") if isinstance(p, bytes) else p for p, c in parts)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "title": decoded(self.headers.get("Title")),
            "body": body.decode("utf-8", "replace"),
            "utf8": True,
        }
        try:
            body.decode("utf-8")
        except UnicodeDecodeError:
            entry["utf8"] = False
        with record_lock, open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")
        mode = mode_for(self.path)
        deadline = time.monotonic() + 120
        while mode == "hang" and time.monotonic() < deadline:
            time.sleep(0.02)
            mode = mode_for(self.path)
        if mode == "close":
            self.close_connection = True
            return
        status = int(mode) if mode.isdigit() else 200
        text = b"ok\n"
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    do_GET = answer
    do_POST = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) == 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
