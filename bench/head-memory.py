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
onebyte   connections that each send one byte of a head and nothing more (count, at most
          what the descriptor limit allows), while a health check and a pairing with its
          code are asked for
account   heads of 7.5 KB that never end (count), enough to fill the outsiders' account,
          while a health check, a pairing with its code and a paired phone's small head sent
          in two pieces are asked for
refused   a burst of heads of 257 fields that the gate refuses (count), whose peers keep
          their side open while the refusals linger: the gate's peak memory against its
          start plus 16 KiB per connection open at once
Prints the gate's resident memory before (after a warm-up of WARM connections of the same
kind, 3 unless the environment says otherwise, so that the code they run is in memory),
while the connections are held, and after they are closed (once the heap has had time to
be given back), with the part of it that is heap and thread stacks."""
import json
import os
import resource
import socket
import sys
import threading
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


def whole_answer(raw):
    """Sends `raw` on a connection of its own, which the gate closes after its answer; the
    answer's status and body (status None when there was none)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(raw)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    except OSError:
        pass
    finally:
        s.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    return status_of(head) if head else None, body


def control(method, rest, body=""):
    return whole_answer(f"{method} /__corvane/control/{rest} HTTP/1.1\r\nHost: bench\r\n"
                        f"X-Corvane-Control: bench-control\r\nContent-Length: {len(body)}\r\n"
                        f"Connection: close\r\n\r\n{body}".encode())


health_request = b"GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n\r\n"


def pairing_with_code():
    """A new phone pairs with the right code, and the person allows it: the answer's status."""
    status, body = control("POST", "code")
    if status != 200:
        return f"no code ({status})"
    code = json.loads(body)["code"]
    ask = json.dumps({"code": code, "name": "Bench phone"}, separators=(",", ":"))
    request = f"POST /__corvane/pair HTTP/1.1\r\nHost: bench\r\nContent-Length: {len(ask)}\r\n\r\n{ask}".encode()
    phone = socket.create_connection(("127.0.0.1", port), timeout=30)
    phone.sendall(request)
    for _ in range(100):
        phone.setblocking(False)
        try:
            answered = phone.recv(1, socket.MSG_PEEK)
        except BlockingIOError:
            answered = None
        except OSError:
            answered = b""
        phone.settimeout(30)
        if answered is not None:
            break
        pending = json.loads(control("GET", "status")[1] or b"{}").get("pending", [])
        if pending:
            control("POST", f"pairing/{pending[-1]['id']}", '{"allow":true}')
            break
        time.sleep(0.05)
    status = status_of(read_head(phone))
    phone.close()
    return f"{status} ({len(request)} bytes)"


def phone_in_two_pieces():
    """A paired phone's small head, its key in the second of two writes: the answer's status."""
    phone = socket.create_connection(("127.0.0.1", port), timeout=30)
    phone.sendall(b"GET /__screen HTTP/1.1\r\nHost: bench\r\n")
    time.sleep(0.2)
    try:
        phone.sendall(f"Authorization: Bearer {key}\r\n\r\n".encode())
    except OSError:
        pass
    status = status_of(read_head(phone))
    phone.close()
    return status


def served_meanwhile(phone=False):
    health = whole_answer(health_request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))[0]
    note = f"; meanwhile health: {health}, pairing with its code: {pairing_with_code()}"
    if phone:
        note += f", a phone's head in two pieces: {phone_in_two_pieces()}"
    return note


def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))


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
    elif case == "onebyte":
        room = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 500
        count = min(count, room)
        title = f"connections that send one byte of a head ({count}, descriptor limit {room + 500})"
        held, refused = sent_and_still_open(b"G", count, 2)
        note = f", {refused} refused" + (served_meanwhile() if measuring else "")
    elif case == "account":
        title = f"heads of 7.5 KB that never end ({count} connections), filling the outsiders' account"
        request = head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [7500 - 60])[:-2]
        held, refused = sent_and_still_open(request, count, 2)
        note = f", {refused} refused" + (served_meanwhile(phone=True) if measuring else "")
    elif case == "refused":
        title = f"a burst of {count} heads of 257 fields, refused (431), their peers keeping their side open"
        request = head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [1] * 257)
        start_fds = descriptors()
        start_rss = rss_kib()
        peak = {"open": 0, "rss": start_rss}
        done = threading.Event()

        def watch():
            while not done.is_set():
                try:
                    peak["open"] = max(peak["open"], descriptors() - start_fds)
                    peak["rss"] = max(peak["rss"], rss_kib())
                except OSError:
                    pass
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        burst = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            try:
                s.sendall(request)
            except OSError:
                pass
            burst.append(s)
        time.sleep(3)  # every refusal has lingered and ended
        done.set()
        watcher.join()
        held, answered = still_open(burst)
        bound = start_rss + 16 * peak["open"]
        note = (f"; {answered} answered and closed; peak {mib(peak['rss']).strip()} with {peak['open']} open at once,"
                f" bound (start + 16 KiB each) {mib(bound).strip()}: {'within' if peak['rss'] <= bound else 'OVER'}")
    else:
        sys.exit(f"unknown case {case}")
    return held, title, note


# A few connections of the same kind first: the code they run is then in memory before
# the figures start (and, with WARM in the hundreds, the threads' caches are full).
measuring = False
warm, _, _ = run(int(os.environ.get("WARM", "3")))
for s in warm:
    s.close()
settle()
before = rss_kib()
anon_before = rss_kib("RssAnon")
measuring = True
held, title, note = run(count)
print(title)
report("connections", before, len(held), note)
closed(before, held)
