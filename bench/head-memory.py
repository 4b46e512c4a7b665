#!/usr/bin/env python3
"""Memory that connections without a key can make the gate hold, as an outsider would,
one case per run. Usage: head-memory.py <case> <port> <gate pid> <count> <phone key>

withheld  connections that each send a pairing request's head of about 407 KB (six
          fields of 65,000 bytes, one of 17,000) and never its body
idle      kept-alive connections, each after one answered request with a 360 KB head
chunks    pairing requests with a chunked body whose first chunk-size line (a chunk
          extension of 407 KiB) never ends
small     pairing requests with heads of 1 to 7.5 KiB (under the starting room) and a
          declared body of 16,000 bytes that never comes
bodies    pairing requests with 85 fields of a few bytes that send 16,383 bytes of a
          16,384-byte body and withhold the last
bodyline  the same with a chunked body: a chunk of 16,383 bytes, then a chunk-size line
          of 8,100 bytes that never ends
budget    withheld heads of 400, 100, 30 and 12 KB, each until the gate refuses one (count
          at most), then a paired phone's request with a 9,000-byte cookie
Prints the gate's resident memory before (after a warm-up of WARM connections of the same
kind, 3 unless the environment says otherwise, so that the code they run is in memory),
while the connections are held, and after they are closed (once the heap has had time to
be given back), with the part of it that is heap and thread stacks."""
import os
import socket
import sys
import time

case, port, pid, count, key = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]


def rss_kib(field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def mib(kib):
    return f"{kib / 1024:7.1f} MiB"


def head(start, fields):
    return (start + "".join(f"x-fill-{i}: {'a' * size}\r\n" for i, size in enumerate(fields)) + "\r\n").encode()


def read_head(s):
    answer = b""
    while b"\r\n\r\n" not in answer:
        try:
            chunk = s.recv(65536)
        except OSError:
            return None
        if not chunk:
            return None
        answer += chunk
    return answer


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer else None


def settle():
    time.sleep(2.5)  # a trim of the heap, or the allocator's own return, comes within a second or two


def waiting_for_body(request, told=b"HTTP/1.1 100"):
    """A connection that sent `request` and that the gate holds; None when it was refused."""
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(request)
    except OSError:
        s.close()
        return None
    answer = read_head(s)
    if answer and answer.startswith(told):
        return s
    s.close()
    return None


# The 100 answer shows that the gate holds the head and waits for the body.
pair_start = "POST /__corvane/pair HTTP/1.1\r\nHost: bench\r\nExpect: 100-continue\r\nContent-Length: {}\r\n"
withheld_head = head(pair_start.format(100), [65000] * 6 + [17000])


def still_open(sockets):
    """The sockets among `sockets` that the gate has neither answered nor closed; and how
    many it did answer or close."""
    still, gone_count = [], 0
    for s in sockets:
        s.setblocking(False)
        try:
            gone = s.recv(1, socket.MSG_PEEK) is not None
        except BlockingIOError:
            gone = False
        except OSError:
            gone = True
        if gone:
            gone_count += 1
            s.close()
        else:
            still.append(s)
    return still, gone_count


def sent_and_still_open(request, count, landing, send_buffer=None):
    """Sends `request` on `count` connections; answers those that the gate has neither
    answered nor closed `landing` seconds later (what it had not taken yet is still on its
    way until then), and how many it refused."""
    sent, refused = [], 0
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if send_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, send_buffer)
        s.settimeout(5)
        try:
            s.sendall(request)
            sent.append(s)
        except OSError:
            refused += 1
            s.close()
    time.sleep(landing)
    held, gone = still_open(sent)
    return held, refused + gone


def open_all(requests):
    """A connection for each of `requests` that the gate holds; and how many it refused."""
    held, refused = [], 0
    for request in requests:
        s = waiting_for_body(request)
        if s:
            held.append(s)
        else:
            refused += 1
    return held, refused


def report(label, before, held, extra=""):
    while_held = rss_kib()
    per = (while_held - before) / held if held else 0
    print(f"  {label}: {held} held{extra}")
    print(f"  while held:    {mib(while_held)} (started at {mib(before).strip()}), {per:.1f} KiB per connection")
    return while_held


def closed(before, sockets):
    for s in sockets:
        s.close()
    settle()
    after = rss_kib()
    print(f"  after closing: {mib(after)} ({100 * (after - before) / before:+.0f}% of the start;"
          f" heap and stacks {rss_kib('RssAnon') / 1024:.1f} MiB, from {anon_before / 1024:.1f})")


def run(count):
    """Opens the connections of the case; answers them, a title and a note."""
    held = []
    note = ""
    if case == "withheld":
        title = f"withheld bodies after large heads ({count} connections, heads of {len(withheld_head)} bytes)"
        held, refused = open_all([withheld_head] * count)
        note = f", {refused} refused"
    elif case == "idle":
        idle_head = head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [60000] * 6)
        title = f"idle keep-alive connections ({count}, each after one head of {len(idle_head)} bytes)"
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(idle_head)
            if status_of(read_head(s)) != 200:
                sys.exit("a large head was not answered")
            held.append(s)
        settle()
    elif case == "chunks":
        line = b"1;" + b"e" * (407 * 1024)
        title = f"chunk-size lines that never end ({count} connections, {len(line)} bytes each)"
        start = b"POST /__corvane/pair HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n"
        held, refused = sent_and_still_open(start + line, count, 1, send_buffer=4096)
        note = f", {refused} refused"
    elif case == "small":
        sizes = [1024, 2048, 4096, 6144, 7680]
        title = f"small heads waiting for their bodies ({count} connections, heads of {min(sizes)}-{max(sizes)} bytes)"
        start = pair_start.format(16000)
        held, refused = open_all(head(start, [sizes[i % len(sizes)] - len(start) - 16]) for i in range(count))
        note = f", {refused} refused"
    elif case in ("bodies", "bodyline"):
        fields = "".join(f"f{i}: v\r\n" for i in range(85))
        if case == "bodies":
            title = f"pairing bodies withheld at their last byte ({count} connections, 85 tiny fields)"
            request = (f"POST /__corvane/pair HTTP/1.1\r\nHost: bench\r\nContent-Length: 16384\r\n{fields}\r\n"
                       ).encode() + b"{" * 16383
        else:
            title = f"pairing bodies of 16,383 bytes, then an open 8,100-byte chunk line ({count} connections)"
            request = (f"POST /__corvane/pair HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n{fields}\r\n"
                       ).encode() + b"3fff\r\n" + b"{" * 16383 + b"\r\n1;" + b"e" * 8098
        held, refused = sent_and_still_open(request, count, 2)
        note = f", {refused} refused"
    elif case == "budget":
        title = f"the head budget held by withheld heads (up to {count}), then a phone's 9,000-byte cookie"
        # Large heads first, then smaller ones into what is left, until even a small one is refused.
        for size in (400000, 100000, 30000, 12000):
            request = head(pair_start.format(100), [60000] * (size // 60000) + [size % 60000])
            while len(held) < count:
                s = waiting_for_body(request)
                if not s:
                    break
                held.append(s)
        phone = socket.create_connection(("127.0.0.1", port))
        phone.sendall(f"GET /__screen HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {key}\r\n"
                      f"Cookie: {'c' * 9000}\r\n\r\n".encode())
        answer = status_of(read_head(phone))
        phone.close()
        note = f" until the budget refused a head; the phone's request: {answer}"
    else:
        sys.exit(f"unknown case {case}")
    return held, title, note


# A few connections of the same kind first: the code they run is then in memory before
# the figures start (and, with WARM in the hundreds, the threads' caches are full).
warm, _, _ = run(int(os.environ.get("WARM", "3")))
for s in warm:
    s.close()
settle()
before = rss_kib()
anon_before = rss_kib("RssAnon")
held, title, note = run(count)
print(title)
report("connections", before, len(held), note)
closed(before, held)
