"""Clients that hold the card server's memory, for bench_server.sh:
  bench_server_clients.py idle PORT N PID     N connections open and silent
  bench_server_clients.py bodies PORT N PID   N clients each sending 8,000,000
                                              bytes of an 8 MiB body, then holding
Prints the connections held and the server's VmRSS (KiB) once they are in
place ("idle"), or the bodies held and the ones refused ("bodies")."""

import selectors
import socket
import sys
import time

mode, port, count, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]


def rss():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


sockets = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    sockets.append(s)

if mode == "idle":
    time.sleep(2)
    print(len(sockets), rss())
    sys.exit(0)

head = (b"POST /card.png HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n"
        b"Content-Type: application/octet-stream\r\n\r\n")
piece = b"z" * 65536
target = 8_000_000
sent = {}
refused = 0
selector = selectors.DefaultSelector()
for s in sockets:
    s.sendall(head)
    s.setblocking(False)
    sent[s] = 0
    selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
deadline = time.time() + 120
while any(n < target for n in sent.values()) and time.time() < deadline:
    for key, events in selector.select(timeout=1):
        s = key.fileobj
        if events & selectors.EVENT_READ:
            # An answer before the body is sent: refused (503), or closed.
            try:
                s.recv(65536)
            except OSError:
                pass
            selector.unregister(s)
            del sent[s]
            refused += 1
            continue
        try:
            n = s.send(piece[: min(len(piece), target - sent[s])])
            sent[s] += n
        except BlockingIOError:
            continue
        except OSError:
            selector.unregister(s)
            del sent[s]
            refused += 1
            continue
        if sent[s] >= target:
            selector.unregister(s)
time.sleep(2)
held = sum(1 for s, n in sent.items() if n >= target)
print(held, refused)
