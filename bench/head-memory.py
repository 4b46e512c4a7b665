#!/usr/bin/env python3
"""Memory the gate holds for large request heads, as an outsider without a key could make
it hold them. Usage: head-memory.py <port> <gate pid> <withheld count> <idle count>

1. Withheld bodies: connections that each send a pairing request's head of about 407 KB
   (six fields of 65,000 bytes, one of 17,000) and never its body.
2. Idle keep-alive connections, each after one answered request with a 360 KB head.
Prints the gate's resident memory before, while the connections are held, and after they
are closed (once the heap has had time to be trimmed), and how many heads were refused."""
import socket
import sys
import time

port, pid, withheld, idle = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])


def rss_mib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def head(start, fields):
    return (start + "".join(f"x-fill-{i}: {'a' * size}\r\n" for i, size in enumerate(fields)) + "\r\n").encode()


def read_head(s):
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(65536)
        if not chunk:
            return None
        answer += chunk
    return answer


def settled(label, before):
    time.sleep(2.5)  # the heap is trimmed at most once a second
    print(f"  {label}: {rss_mib():7.1f} MiB (started at {before:.1f})")


# The 100 answer shows that the gate holds the head and waits for the body.
withheld_head = head("POST /__corvane/pair HTTP/1.1\r\nHost: bench\r\nExpect: 100-continue\r\nContent-Length: 100\r\n",
                     [65000] * 6 + [17000])
idle_head = head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [60000] * 6)

before = rss_mib()
print(f"withheld bodies ({withheld} connections, heads of {len(withheld_head)} bytes)")
held, refused = [], 0
for _ in range(withheld):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(withheld_head)
    answer = read_head(s)
    if answer and answer.startswith(b"HTTP/1.1 100"):
        held.append(s)
    else:
        refused += 1
        s.close()
print(f"  held: {len(held)}, refused: {refused}")
print(f"  while held: {rss_mib():7.1f} MiB (started at {before:.1f})")
for s in held:
    s.close()
settled("after closing", before)

before = rss_mib()
print(f"idle keep-alive connections ({idle}, each after one head of {len(idle_head)} bytes)")
held = []
for _ in range(idle):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(idle_head)
    answer = read_head(s)
    if not answer or b" 200 " not in answer.split(b"\r\n")[0]:
        sys.exit("a large head was not answered")
    held.append(s)
settled("while idle", before)
for s in held:
    s.close()
settled("after closing", before)
