"""A listener on a loopback port that is no broker, for the guard's MQTT client.

    fake_broker.py PORT garbage|close LOG

garbage: answers a CONNECT with a CONNACK that accepts, then sends a packet
of type 15, which MQTT 3.1.1 does not have, and closes. close: accepts and
closes at once. Every connection it takes appends a line to LOG with the
time of the monotonic clock, in seconds."""
import socket
import sys
import time

port, mode, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
while True:
    conn, _ = listener.accept()
    with open(log, "a") as f:
        f.write("%.3f\n" % time.monotonic())
    if mode == "garbage":
        conn.recv(4096)  # the CONNECT
        conn.sendall(b"\x20\x02\x00\x00" + b"\xf0\x00")
        time.sleep(0.2)
    conn.close()
