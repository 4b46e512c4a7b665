#!/usr/bin/env python3
"""What one connection without a key holds of its own, one case per run, and where.

connection-cost.py hold <case> <port> <gate pid> <count>
  opens count connections of the case, prints the gate's resident memory per connection
  while they are held, and, with KILL=1, kills the gate while they are held, so that a heap
  profiler's record ends with them (what it shows as never freed is what they held)
    body     a pairing request's head of HEAD bytes (600) with `Expect: 100-continue`,
             held once the gate answers 100 and waits for the 16,000-byte body
    head     a head of HEAD bytes without its end
    refused  a head with two `host` fields, held while the refusal (400) lingers: all of
             them are opened and looked at within the refusal's 2 s
connection-cost.py sites <stacks of count> <stacks of 2 x count> <count>
  the bytes per connection by the place that allocated them, from the difference of two
  heaptrack records' flame-graph stacks of what was never freed: the two innermost frames,
  then up to two more of this tree's. A coroutine's frame shows under the function that
  allocates it; where its start was inlined into its caller, as "caller < coroutine".
"""
import collections
import os
import re
import signal
import socket
import sys
import time


def hold(case, port, pid, count):
    def rss():
        with open(f"/proc/{pid}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

    size = int(os.environ.get("HEAD", "600"))
    if case == "refused":
        start, told = "GET /__corvane/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n", b"HTTP/1.1 400"
    else:
        start, told = ("POST /__corvane/pair HTTP/1.1\r\nHost: bench\r\nExpect: 100-continue\r\n"
                       "Content-Length: 16000\r\n"), b"HTTP/1.1 100"
    request = (start + f"x-fill: {'a' * (size - len(start) - 12)}\r\n\r\n").encode()
    if case == "head":
        request = request[:-2]

    def sent():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        return s

    def told_of(s):
        answer = b""
        while case != "head" and b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("the gate closed a connection it should hold")
            answer += chunk
        if case != "head" and not answer.startswith(told):
            sys.exit(f"unexpected answer: {answer[:40]!r}")
        return s

    def opened(n):
        return [told_of(sent()) for _ in range(n)]

    for s in opened(3):  # the code they run is in memory before the figures start
        s.close()
    time.sleep(2.5)
    before = rss()
    began = time.monotonic()
    held = opened(count)
    time.sleep(0.5)
    after = rss()
    if case == "refused" and time.monotonic() - began > 1.8:
        sys.exit(f"too slow to hold every refusal while it lingers ({time.monotonic() - began:.1f} s): fewer connections")
    print(f"  {case}, {count} connections, {len(request)}-byte requests: resident {before / 1024:.1f} -> "
          f"{after / 1024:.1f} MiB, {(after - before) * 1024 / count:,.0f} bytes per connection", flush=True)
    if os.environ.get("KILL") == "1":
        os.kill(pid, signal.SIGKILL)
        time.sleep(1)
    for s in held:
        s.close()


def stacks(path):
    """Cost by stack, its frames leaf first, without addresses (they move from run to run)."""
    cost = collections.Counter()
    for line in open(path):
        stack, _, bytes_ = line.rstrip("\n").rpartition(" ")
        cost[tuple(reversed([re.sub(r"0x[0-9a-f]+", "0x", frame) for frame in stack.split(";") if frame]))] += int(bytes_)
    return cost


def short(frame):
    name = frame.split(" (")[0].split("(")[0]
    return re.sub(r"^(boost::asio::detail::|boost::asio::|std::|corvane::gate::server::|corvane::gate::)", "", name)


def sites(once, twice, count):
    ours = {name for _, _, files in os.walk(os.path.join(os.path.dirname(__file__), "..", "src")) for name in files}
    a, b = stacks(once), stacks(twice)
    rows = collections.Counter()
    for stack in set(a) | set(b):
        mine = [short(f) for f in stack[2:] if f.rpartition(" (")[2].rstrip(")") in ours][:2]
        rows[" < ".join([short(f) for f in stack[:2]] + mine)] += (b[stack] - a[stack]) / count
    total = 0
    for label, per in sorted(rows.items(), key=lambda row: -row[1]):
        if abs(per) >= 8:
            print(f"  {per:8,.0f}  {label[:150]}")
        total += per
    print(f"  {total:8,.0f}  in all (requested; the heap adds 8 to 23 bytes to each block)")


if sys.argv[1] == "hold":
    hold(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
else:
    sites(sys.argv[2], sys.argv[3], int(sys.argv[4]))
