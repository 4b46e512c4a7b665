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
silent    connections that send nothing, up to the descriptor limit and past it (count;
          0: the limit the system allows, or the gate's when higher, and 100 more), while a health check, a pairing with its code,
          a paired phone's request and the control API's status are asked for: their
          answers, and how many of the connections the gate ended to serve them
browser   heads of 7.5 KB that never end (count; 0: the descriptor limit less 1,500), then
          enough heads of 100 KB to fill the account and ever smaller ones into its last
          room, while a phone browser's
          pairing request (sixteen fields, a current mobile Chrome's) is sent whole, in two
          pieces (head, then body), and both again with the fields a tunnel adds, and a
          paired phone's fetch of the same shape with its cookies is sent split before its
          key: their answers
peak      the gate's peak memory while both accounts are filled (heads of 100 KB without a
          key, of 400 KB with the phone's key), then connections (count; 0: as for silent) each send the largest keyless head that is held while the
          account is full (its own room filled, the head waiting), past the gate's
          connection limit, and the account is filled again; against the worst case the
          program's README states (WORST_CASE_MIB, or the README that WORST_CASE_README
          names)
trickle   gate CPU per byte (all its threads' run time, /proc/<pid>/task/*/schedstat) while
          count bytes are trickled one at a time into a keyless head of 400 KB and into one
          of 200 bytes, each byte after the gate read the one before; and the same into
          TRICKLE_HEADS (150) heads of 400 KB at once, with the cores the gate used
Prints the gate's resident memory before (after a warm-up of WARM connections of the same
kind, 3 unless the environment says otherwise, so that the code they run is in memory),
while the connections are held, and after they are closed (once the heap has had time to
be given back), with the part of it that is heap and thread stacks."""
import ctypes
import fcntl
import json
import os
import re
import resource
import select
import socket
import sys
import termios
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


def let_go(sockets):
    if isinstance(sockets, Crowd):
        sockets.close()
    else:
        for s in sockets:
            s.close()


def closed(before, sockets):
    let_go(sockets)
    settle()
    after = rss_kib()
    print(f"  after closing: {mib(after)} ({100 * (after - before) / before:+.0f}% of the start;"
          f" heap and stacks {rss_kib('RssAnon') / 1024:.1f} MiB, from {anon_before / 1024:.1f})")


def whole_answer(raw):
    """Sends `raw` on a connection of its own, which the gate closes after its answer; the
    answer's status and body (status None when there was none)."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return None, b""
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


def plain_pairing(ask):
    return f"POST /__corvane/pair HTTP/1.1\r\nHost: bench\r\nContent-Length: {len(ask)}\r\n\r\n".encode(), ask.encode()


def pairing_with_code(build=plain_pairing, split=False):
    """A new phone pairs with the right code, sending the head and body that `build` makes of
    its ask (the body in a second write when `split`), and the person allows it: the
    answer's status and the request's size."""
    status, body = control("POST", "code")
    if status != 200:
        return f"no code ({status})"
    code = json.loads(body)["code"]
    ask = json.dumps({"code": code, "name": "Bench phone"}, separators=(",", ":"))
    request_head, request_body = build(ask)
    try:
        phone = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return "no connection"
    try:
        if split:
            phone.sendall(request_head)
            time.sleep(0.2)
            phone.sendall(request_body)
        else:
            phone.sendall(request_head + request_body)
    except OSError:
        pass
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
    return f"{status} ({len(request_head) + len(request_body)} bytes)"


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


# What a phone's browser sends: a current mobile Chrome on Android, its client hints and
# fetch metadata, as the gate gets them from the tunnel (`tunnel`: with the fields the
# tunnel adds on its way), the way the field notes measured real requests.
site = "gate-7f3a9c.example.net"
browser = [
    ("sec-ch-ua-platform", '"Android"'),
    ("User-Agent", "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
                   "Chrome/131.0.0.0 Mobile Safari/537.36"),
    ("sec-ch-ua", '"Google Chrome";v="131", "Chromium";v="131", "Not_A Brand";v="24"'),
    ("sec-ch-ua-mobile", "?1"),
]
languages = [("Accept-Encoding", "gzip, deflate, br, zstd"), ("Accept-Language", "en-GB,en-US;q=0.9,en;q=0.8,de;q=0.7")]
tunnel_fields = [
    ("X-Forwarded-For", "203.0.113.57"),
    ("X-Forwarded-Proto", "https"),
    ("Cf-Connecting-Ip", "203.0.113.57"),
    ("Cf-Ray", "8f3b2c1d9e4a7f60-FRA"),
    ("Cf-Visitor", '{"scheme":"https"}'),
    ("Cf-Ipcountry", "DE"),
    ("Cdn-Loop", "cloudflare; loops=1"),
    ("Cf-Warp-Tag-Id", "3f9e2a71-5c4b-4d8e-9a16-0b7c2e5d8f43"),
    ("Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"),
    ("Priority", "u=1, i"),
]
# The web app's cookies, as a phone that has used it for a while carries them.
cookies = ("theme=dark; sidebar=collapsed; lang=en; "
           "_session=eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJwaG9uZSIsImlhdCI6MTczNDM0NTYwMH0."
           "3q2-7wBvQ1x9kPZfLr8mT0sYH5cN4dJ6aE2gUiVoXyc; "
           "recent=%5B%22proj-alpha%22%2C%22proj-beta%22%2C%22notes%22%5D; tz=Europe%2FBerlin")


def head_of(start, fields):
    return (start + "".join(f"{name}: {value}\r\n" for name, value in fields) + "\r\n").encode()


def browser_pairing(tunnel):
    """The head and body of a phone browser's pairing request: sixteen fields."""
    def build(ask):
        fields = [("Host", site), ("Connection", "keep-alive"), ("Content-Length", str(len(ask)))] + browser + [
            ("Content-Type", "application/json"), ("Accept", "*/*"), ("Origin", f"https://{site}"),
            ("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Mode", "cors"), ("Sec-Fetch-Dest", "empty"),
            ("Referer", f"https://{site}/"),
        ] + languages + (tunnel_fields if tunnel else [])
        return head_of("POST /__corvane/pair HTTP/1.1\r\n", fields), ask.encode()
    return build


def browser_phone_in_two_pieces():
    """A paired phone's fetch of the same shape, with its cookies and the tunnel's fields,
    its key in the second of two writes: the answer's status and the head's size."""
    fields = [("Host", site), ("Connection", "keep-alive")] + browser + [
        ("Accept", "*/*"), ("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Mode", "cors"), ("Sec-Fetch-Dest", "empty"),
        ("Referer", f"https://{site}/"),
    ] + languages + [("Cookie", cookies)] + tunnel_fields
    first = head_of("GET /__screen HTTP/1.1\r\n", fields)[:-2]
    second = f"X-Corvane-Key: {key}\r\n\r\n".encode()
    try:
        phone = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return "no connection"
    try:
        phone.sendall(first)
        time.sleep(0.2)
        phone.sendall(second)
    except OSError:
        pass
    status = status_of(read_head(phone))
    phone.close()
    return f"{status} ({len(first) + len(second)} bytes)"


def phone_request():
    """A paired phone's whole request on a connection of its own: the answer's status."""
    return whole_answer(f"GET /__screen HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {key}\r\n"
                        "Connection: close\r\n\r\n".encode())[0]


# What the system allows a process here (the gate may take less for itself).
system_limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def descriptor_limit():
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Crowd:
    """Connections that each send `request` (or nothing) and are held by helper processes,
    each with a descriptor limit of its own, so that together they can pass the gate's."""
    per_process = 9000

    def __init__(self, request, count, while_waiting=None):
        self.children = []
        for start in range(0, count, self.per_process):
            down_r, down_w = os.pipe()
            up_r, up_w = os.pipe()
            child = os.fork()
            if child == 0:
                os.close(down_w)
                os.close(up_r)
                for _, writer, reader in self.children:
                    writer.close()
                    reader.close()
                self._member(request, min(self.per_process, count - start), os.fdopen(down_r), os.fdopen(up_w, "w"))
                os._exit(0)
            os.close(down_r)
            os.close(up_w)
            self.children.append((child, os.fdopen(down_w, "w"), os.fdopen(up_r)))
        self.refused = sum(answer[0] for answer in self._answers(while_waiting))

    @staticmethod
    def _member(request, count, down, up):
        held, refused, gone, waited = [], 0, 0, 0
        for _ in range(count):
            # A gate that takes no more leaves connections in its full backlog, where they
            # wait; after a few such waits in a row the rest are not tried.
            if waited >= 3:
                refused += 1
                continue
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=3)
                waited = 0
            except socket.timeout:
                refused += 1
                waited += 1
                continue
            except OSError:
                refused += 1
                continue
            try:
                if request:
                    s.sendall(request)
            except OSError:
                pass
            held.append(s)
        print(refused, file=up, flush=True)
        for line in down:
            if line.strip() == "count":
                held, newly_gone = still_open(held)
                gone += newly_gone
                print(f"{len(held)} {gone}", file=up, flush=True)
            else:
                break
        for s in held:
            s.close()

    def _answers(self, while_waiting):
        answers, waiting = {}, {reader.fileno(): reader for _, _, reader in self.children}
        poll = select.poll()  # select() takes no descriptor above 1023
        for fd in waiting:
            poll.register(fd, select.POLLIN)
        while waiting:
            for fd, _ in poll.poll(20):
                poll.unregister(fd)
                answers[fd] = waiting.pop(fd).readline().split()
            if while_waiting:
                while_waiting()
        return [list(map(int, answer)) for answer in answers.values()]

    def __len__(self):
        return self.count()[0]

    def count(self):
        """How many the gate still holds, and how many it has closed so far."""
        for _, writer, _ in self.children:
            print("count", file=writer, flush=True)
        answers = self._answers(None)
        return sum(a[0] for a in answers), sum(a[1] for a in answers)

    def close(self):
        for child, writer, reader in self.children:
            print("close", file=writer, flush=True)
            writer.close()
            reader.close()
            os.waitpid(child, 0)
        self.children = []


class Peak:
    """The gate's peak resident memory, sampled whenever `sample` is called and, between
    calls, by a thread of its own."""

    def __init__(self):
        self.rss = rss_kib()
        self.done = threading.Event()
        self.thread = None

    def sample(self):
        try:
            self.rss = max(self.rss, rss_kib())
        except OSError:
            pass

    def __enter__(self):
        def watch():
            while not self.done.wait(0.02):
                self.sample()
        self.thread = threading.Thread(target=watch)
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()


def gate_cpu_ns():
    """The gate's CPU time so far, all its threads, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except OSError:
            pass
    return total


class GateSide:
    """The gate's end of our connections, borrowed (pidfd_getfd) to see how many bytes it
    has not read yet; without that, /proc/net/tcp's receive queues."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.pidfd = os.pidfd_open(pid)
        self.borrowed = {}

    def find(self, sockets):
        wanted = {s.getsockname(): s for s in sockets}
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                    continue
            except OSError:
                continue
            mine = self.libc.syscall(438, self.pidfd, int(fd), 0)  # pidfd_getfd
            if mine < 0:
                raise OSError(ctypes.get_errno(), "pidfd_getfd")
            other = socket.socket(fileno=mine)
            try:
                peer = other.getpeername()
            except OSError:
                peer = None
            if peer in wanted:
                self.borrowed[wanted[peer]] = other
            else:
                other.close()
        if len(self.borrowed) != len(wanted):
            sys.exit("the gate's end of a trickled connection was not found")

    def unread(self, s):
        answer = ctypes.c_int(0)
        fcntl.ioctl(self.borrowed[s].fileno(), termios.FIONREAD, answer)
        return answer.value

    def wait_read(self, sockets):
        for s in sockets:
            while self.unread(s):
                time.sleep(0.00002)

    def close(self):
        for other in self.borrowed.values():
            other.close()
        os.close(self.pidfd)


def trickled(head_size, count, connections=1):
    """Gate CPU per byte, in microseconds, and the cores it used, while `count` bytes are
    trickled one at a time into each of `connections` keyless heads of `head_size` bytes
    (sent at once), each byte after the gate read the one before."""
    # The bulk's fields are whole, and the bytes trickle into a field of their own: the open
    # line grows the same for either size of head.
    bulk = head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [60000] * (head_size // 60000)
                + [head_size % 60000 - 20])[:-2] + b"x-trickle: "
    sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(connections)]
    for s in sockets:
        s.sendall(bulk)
    side = GateSide()
    time.sleep(0.5)
    side.find(sockets)
    side.wait_read(sockets)
    start_cpu, start = gate_cpu_ns(), time.monotonic()
    for _ in range(count):
        for s in sockets:
            s.send(b"a")
        side.wait_read(sockets)
    time.sleep(0.05)
    cpu, wall = gate_cpu_ns() - start_cpu, time.monotonic() - start
    side.close()
    _, answered = still_open(sockets)
    for s in sockets:
        s.close()
    if answered:
        sys.exit(f"the gate answered {answered} of the trickled heads")
    return cpu / 1000 / (count * connections), cpu / 1e9 / wall


def account_full(fillers):
    """Whether the outsiders' account is full: a head of 30 KB is then refused, or made room
    for by ending one of `fillers`."""
    probe = socket.create_connection(("127.0.0.1", port))
    probe.sendall(head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [30000])[:-2])
    time.sleep(0.5)
    _, refused = still_open([probe])
    fillers[:], ended = still_open(fillers)
    if not refused:
        fillers.append(probe)
    return bool(refused or ended)


filler_of_100k = head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [60000, 40000])[:-4]


def fill_up(fillers):
    """Fills what room the outsiders' account has left between `fillers` with ever smaller
    heads that never end, each size until one is refused or made room for."""
    for size in (50000, 20000, 8000, 4000, 2000, 1200):
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [size - 60])[:-2])
            time.sleep(0.1)
            _, refused = still_open([s])
            fillers[:], ended = still_open(fillers)
            if not refused:
                fillers.append(s)
            if refused or ended:
                break


def fits_own_room(size, fillers, top_up):
    """Whether a keyless head of `size` bytes, waiting for its end, is held with the
    outsiders' account full, neither refused nor made room for (the connection, when it
    is held; else None, and the account is filled again)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [size - 50])[:-4])
    time.sleep(0.3)
    _, refused = still_open([s])
    fillers[:], ended = still_open(fillers)
    if not refused and not ended:
        return s
    if not refused:
        s.close()
    for _ in range(ended):
        fillers.append(top_up())
    if ended:
        # A filler that tops the account up ends another once it lands: that is its doing,
        # not the next probe's.
        time.sleep(0.3)
        fillers[:], _ = still_open(fillers)
    return None


def readme_worst_case():
    if os.environ.get("WORST_CASE_MIB"):
        return float(os.environ["WORST_CASE_MIB"]), "WORST_CASE_MIB"
    readme = os.environ.get("WORST_CASE_README", "")
    if readme and os.path.exists(readme):
        text = " ".join(open(readme).read().split())
        # The sentence that states it sums its parts: the last figure in MiB is the sum.
        sentence = re.search(r"worst case(.*?)\.(\s|$)", text, re.I)
        figures = re.findall(r"([\d,]+(?:\.\d+)?) MiB", sentence.group(1)) if sentence else []
        if figures:
            return float(figures[-1].replace(",", "")), readme
    return None, "neither WORST_CASE_MIB nor a README stating a worst case"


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
    elif case == "silent":
        limit = descriptor_limit()
        count = count or max(limit, system_limit) + 100
        title = f"connections that send nothing ({count}; descriptor limit {system_limit}, the gate's {limit})"
        held = Crowd(b"", count)
        time.sleep(2)
        _, gone = held.count()
        note = f", {gone} closed by the gate as they came, {held.refused} not taken at all (connect timed out)"
        if measuring:
            health = whole_answer(health_request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))[0]
            served = (f"health: {health}, pairing with its code: {pairing_with_code()}, "
                      f"a paired phone's request: {phone_request()}, control status: {control('GET', 'status')[0]}")
            time.sleep(0.5)
            _, gone_after = held.count()
            note += f"; meanwhile {served}; {gone_after - gone} outsiders ended to serve them"
    elif case == "browser":
        count = min(count or max(descriptor_limit(), system_limit) - 1500, system_limit - 1500)
        title = (f"heads of 7.5 KB that never end ({count} connections), then of 100 KB and smaller until the"
                 " account has no room; a phone browser's requests meanwhile")
        request = head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [7500 - 60])[:-2]
        held, refused = sent_and_still_open(request, count, 2)
        note = f", {refused} refused"
        if measuring:
            # Heads of 7.5 KB may fit in a connection's own room, or the gate's connection
            # limit may come first: heads of 100 KB, then ever smaller ones, fill the account.
            more, _ = sent_and_still_open(filler_of_100k, int(1.15 * 64 * 2**20 / len(filler_of_100k)), 1)
            held += more
            fill_up(held)
            full = account_full(held)
            note += f", then {len(more)} heads of 100 KB held"
            served = [
                ("a browser's pairing", pairing_with_code(browser_pairing(False))),
                ("in two pieces", pairing_with_code(browser_pairing(False), split=True)),
                ("through the tunnel", pairing_with_code(browser_pairing(True))),
                ("through the tunnel in two pieces", pairing_with_code(browser_pairing(True), split=True)),
                ("a paired phone's fetch through the tunnel, split before its key", browser_phone_in_two_pieces()),
            ]
            time.sleep(0.5)
            held, ended = still_open(held)
            note += (f"; a head of 30 KB then {'refused or made room for' if full else 'HELD: the account had room'};"
                     " meanwhile "
                     + ", ".join(f"{name}: {status}" for name, status in served) + f"; {ended} outsiders ended")
    elif case == "peak" and not measuring:
        title, held = "", Crowd(head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [900])[:-4], count)
    elif case == "peak":
        limit = descriptor_limit()
        count = count or max(limit, system_limit) + 100
        worst, source = readme_worst_case()
        filler = filler_of_100k
        fill = int(1.15 * int(os.environ.get("ACCOUNT_MIB", "64")) * 2**20 / len(filler))
        keyed_head = head(f"GET /__screen HTTP/1.1\r\nHost: bench\r\nX-Corvane-Key: {key}\r\n",
                          [60000] * 6 + [40000])[:-4]
        keyed_fill = int(1.15 * int(os.environ.get("ACCOUNT_MIB", "64")) * 2**20 / len(keyed_head))

        def top_up():
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(filler)
            return s

        start = rss_kib()
        with Peak() as peak:
            # The outsiders' account first, so that the keyed heads are charged to their own,
            # and the own room is probed before they come.
            fillers, _ = sent_and_still_open(filler, fill, 1)
            fill_up(fillers)
            low, high, probes = 256, 16384, []
            while high - low > 64:
                middle = (low + high) // 2
                held_probe = fits_own_room(middle, fillers, top_up)
                if held_probe:
                    probes.append(held_probe)
                    low = middle
                else:
                    high = middle
            # The room the account has left (under 400 bytes after fill_up) lets a probe
            # pass a little above the own room: the size is taken only when ten more of it
            # are held too, and 64 bytes less than that, so that all of them fit.
            while low > 256:
                held_ten = [fits_own_room(low, fillers, top_up) for _ in range(10)]
                probes += [s for s in held_ten if s]
                if all(held_ten):
                    break
                low -= 64
            low -= 64
            own = head("GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n", [low - 50])[:-4]
            fillers[:], _ = still_open(fillers)
            fillers_before_keyed = len(fillers)
            keyed, _ = sent_and_still_open(keyed_head, keyed_fill, 1)
            fillers[:], _ = still_open(fillers)
            fillers_after_keyed = len(fillers)
            more, _ = sent_and_still_open(filler, fill, 1)
            fillers += more
            fill_up(fillers)
            held = Crowd(own, count, peak.sample)
            time.sleep(2)
            # At the limit: the outsiders' account filled again by newcomers.
            more, _ = sent_and_still_open(filler, fill, 1)
            fillers += more
            fill_up(fillers)
            time.sleep(1)
        still, ended = held.count()
        fillers, _ = still_open(fillers)
        keyed, _ = still_open(keyed)
        title = (f"the gate's peak memory: the accounts filled ({fill} heads of {len(filler)} bytes, {keyed_fill} keyed"
                 f" of {len(keyed_head)}; the outsiders' filled again after the keyed), {count} heads of {len(own)}"
                 " bytes filling a connection's own room (the largest held with the account full, less 64), then"
                 " the outsiders' account filled again")
        within = "" if worst is None else f": {'within' if peak.rss <= worst * 1024 else 'OVER'}"
        note = (f" ({ended} ended by the gate), {len(fillers)} fillers and {len(keyed)} keyed heads held (the keyed"
                f" heads' coming ended {fillers_before_keyed - fillers_after_keyed} of {fillers_before_keyed} fillers);"
                f" peak {mib(peak.rss).strip()} from {mib(start).strip()}; the stated worst case: "
                + (f"{worst:.1f} MiB ({source}){within}" if worst is not None else source))
        for s in fillers + keyed + probes:
            s.close()
    elif case == "trickle":
        title = f"bytes trickled one at a time into a keyless head after its bulk ({count} bytes each)"
        large, _ = trickled(400_000, count)
        small, _ = trickled(200, count)
        note = (f": gate CPU {large:.1f} us per byte on a 400 KB head, {small:.1f} us on a 200-byte head,"
                f" ratio {large / small:.2f} (goal: at most 1.5)")
        heads = int(os.environ.get("TRICKLE_HEADS", "150"))
        if heads and measuring:
            rounds = max(count // heads, 10)
            per_byte, cores = trickled(400_000, rounds, heads)
            note += (f"; one sender into {heads} heads of 400 KB, {rounds} bytes each: {per_byte:.1f} us per byte,"
                     f" the gate at {cores:.2f} cores")
    else:
        sys.exit(f"unknown case {case}")
    return held, title, note


# A few connections of the same kind first: the code they run is then in memory before
# the figures start (and, with WARM in the hundreds, the threads' caches are full).
measuring = False
let_go(run(int(os.environ.get("WARM", "3")))[0])
settle()
before = rss_kib()
anon_before = rss_kib("RssAnon")
measuring = True
held, title, note = run(count)
print(title)
report("connections", before, len(held), note)
closed(before, held)
