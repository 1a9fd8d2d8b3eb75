"""A listener on a loopback port that is no broker, for the guard's MQTT client.

    fake_broker.py PORT garbage|close|flaky|deaf|mute LOG [SECONDS]

garbage: answers a CONNECT with a CONNACK that accepts, then sends a packet
of type 15, which MQTT 3.1.1 does not have, and closes. close: accepts and
closes at once. flaky: accepts the CONNECT, answers it, and closes SECONDS
later (half a second unless given). deaf: accepts the CONNECT, then never reads again, while it
sends a PINGRESP every 2 s as if it answered the pings it never read (its
receive buffer is small, so the guard's side fills soon). mute: the same
without the PINGRESPs. Every connection it takes appends a line to LOG
with the time of the monotonic clock, in seconds."""
import socket
import sys
import threading
import time

port, mode, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
hold = float(sys.argv[4]) if len(sys.argv) > 4 else 0.5
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if mode in ("deaf", "mute"):
    # Taken over by every accepted connection.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
listener.bind(("127.0.0.1", port))
listener.listen(16)


def never_read(conn):
    """Holds the connection open, reading nothing after the CONNECT."""
    try:
        conn.recv(4096)  # the CONNECT
        conn.sendall(b"\x20\x02\x00\x00")
        while True:
            time.sleep(2)
            if mode == "deaf":
                conn.sendall(b"\xd0\x00")
    except OSError:
        conn.close()


while True:
    conn, _ = listener.accept()
    with open(log, "a") as f:
        f.write("%.3f\n" % time.monotonic())
    if mode in ("deaf", "mute"):
        threading.Thread(target=never_read, args=(conn,), daemon=True).start()
        continue
    if mode == "garbage":
        conn.recv(4096)  # the CONNECT
        conn.sendall(b"\x20\x02\x00\x00" + b"\xf0\x00")
        time.sleep(0.2)
    if mode == "flaky":
        conn.recv(4096)  # the CONNECT
        conn.sendall(b"\x20\x02\x00\x00")
        time.sleep(hold)
    conn.close()
