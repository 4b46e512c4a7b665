#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, makes one request on each, and holds them
idle until its standard input closes. Usage: idle-connections.py <port> <count> <path>"""
import socket
import sys

port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("a connection closed early")
        answer += chunk
    held.append(s)
print(f"holding {len(held)}", flush=True)
sys.stdin.read()
