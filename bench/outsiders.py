#!/usr/bin/env python3
"""One case of the outsiders' bench against one running gate, the floods it may run, and
the table of every case's figures. Run by bench/outsiders.sh.

Usage: outsiders.py case <case> <port> <gate pid> <control key> <results file> <files prefix>
       outsiders.py flood <refused|body-never-sent|pipelined-unread> <port> <rate> <connections> <length>
       outsiders.py table <results file>
Environment (case): RATE, CONNECTIONS, LENGTH, INTERVAL, PROBE, PIPELINED, GATE_CPUS, BUSY,
as outsiders.sh gives them; (flood) PIPELINED.

case    one attack on the gate for LENGTH seconds while, every second, health, the control
        API's status, a paired phone's request and a pairing with its code are asked for,
        each written once at once after connecting and once 20 ms after; prints what was
        served, what slowhttptest found, the most descriptors and connections the gate held
        and its peak resident memory, and adds a line of JSON to the results file. The
        gate runs on GATE_CPUS with BUSY busy loops on each of them; this case, its
        attacker and its probes on the other cores:
          slow-headers      slowhttptest -H against the health route
          slow-body-pair    slowhttptest -B against the pairing route
          slow-body-health  slowhttptest -B against the health route
          body-never-sent   the flood below of health requests promising a body
          refused           the flood below of refused heads
          pipelined-unread  the flood below of pipelined requests never read
flood   new connections at RATE a second, each sending one head and then nothing: never
        reading, never closing while the gate may still hold its end, up to CONNECTIONS
        open at once (closing the oldest that the gate ended to open more), for LENGTH
        seconds; prints a line of JSON a second and one in sum. Its heads:
          refused           two host fields, which the gate refuses
          body-never-sent   a kept-alive health request that promises a body of 100 bytes
          pipelined-unread  PIPELINED kept-alive health requests in one write (what of it
                            the socket takes at once), their answers never read
table   every case's figures side by side, one column a program"""
import atexit
import collections
import csv
import ctypes
import errno
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time

late_by = 0.02  # the late writer's pause between connecting and writing
timings = (("at once", 0.0), ("20 ms late", late_by))
kinds = ("health", "control status", "paired phone", "pairing")
flood_heads = {
    "refused": b"GET /__corvane/health HTTP/1.1\r\nHost: bench\r\nHost: other\r\n\r\n",
    "body-never-sent": b"GET /__corvane/health HTTP/1.1\r\nHost: bench\r\nContent-Length: 100\r\n\r\n",
    "pipelined-unread": b"GET /__corvane/health HTTP/1.1\r\nHost: bench\r\n\r\n"
                        * int(os.environ.get("PIPELINED", "2000")),
}
# A connection whose end the gate has sent may still be lingering there for this long (it
# reads what the peer still sends for up to 2 s after a refusal): the flood closes none of
# its own sooner.
lingering = 3.0


def read_head(s, deadline):
    """The status of the answer on `s` once its head is in, or why there is none."""
    answer = b""
    while b"\r\n\r\n" not in answer:
        left = deadline - time.monotonic()
        if left <= 0:
            return None, "no answer in time"
        s.settimeout(left)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return None, "no answer in time"
        except ConnectionResetError:
            return None, "reset unanswered"
        except OSError as error:
            return None, f"read: {error.strerror}"
        if not chunk:
            return None, "closed unanswered"
        answer += chunk
    match = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
    return (int(match.group(1)), answer) if match else (None, "not an HTTP answer")


def read_answer(s, deadline, whole):
    """The status of the answer on `s` and, when `whole`, its body; or None and why not."""
    status, answer = read_head(s, deadline)
    if status is None or not whole:
        return status, answer
    head, _, body = answer.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    while length and len(body) < int(length.group(1)):
        left = deadline - time.monotonic()
        if left <= 0:
            return None, "the answer's body did not come in time"
        s.settimeout(left)
        try:
            chunk = s.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            return None, "closed in the answer's body"
        body += chunk
    return status, body


class Gate:
    """The gate as its own clients ask it: each request on a connection of its own, its
    answer awaited at most `bound` seconds from connecting."""

    def __init__(self, port, control_key, bound):
        self.address = ("127.0.0.1", port)
        self.host = f"127.0.0.1:{port}"
        self.control_key = control_key
        self.bound = bound

    def connect(self, deadline):
        s = socket.socket()
        s.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            s.connect(self.address)
        except socket.timeout:
            s.close()
            return None, "connect timed out"
        except OSError as error:
            s.close()
            return None, f"connect: {error.strerror}"
        return s, None

    def request(self, method, path, fields="", body=""):
        return (f"{method} {path} HTTP/1.1\r\nHost: {self.host}\r\n{fields}"
                + (f"Content-Length: {len(body)}\r\n" if body or method == "POST" else "")
                + f"Connection: close\r\n\r\n{body}").encode()

    def control_request(self, method, rest, body=""):
        return self.request(method, f"/__corvane/control/{rest}", f"x-corvane-control: {self.control_key}\r\n", body)

    def send(self, request, delay=0.0, whole=False):
        """Sends `request` on a connection of its own, `delay` after connecting: the answer's
        status and, when `whole`, its body; or None and why there was none, within the
        bound from connecting."""
        deadline = time.monotonic() + self.bound
        s, why = self.connect(deadline)
        if not s:
            return None, why
        try:
            if delay:
                time.sleep(delay)
            try:
                s.sendall(request)
            except OSError:
                pass  # a gate that closed first shows it in what comes back
            return read_answer(s, deadline, whole)
        finally:
            s.close()

    def control(self, method, rest, body=""):
        return self.send(self.control_request(method, rest, body), whole=True)

    def pairing_started(self, name, delay):
        """Asks the control API for a code and a phone pairs with it, writing `delay` after
        connecting: the phone's connection and the pending request's id once the control API
        lists it, or None and why not. The code is good until the next is asked for: pairings
        start one at a time."""
        status, body = self.control("POST", "code")
        if status != 200:
            return None, f"no code: {body if status is None else status}"
        code = json.loads(body)["code"]
        ask = json.dumps({"code": code, "name": name}, separators=(",", ":"))
        deadline = time.monotonic() + self.bound
        phone, why = self.connect(deadline)
        if not phone:
            return None, why
        if delay:
            time.sleep(delay)
        try:
            phone.sendall(self.request("POST", "/__corvane/pair", "Content-Type: application/json\r\n", ask))
        except OSError:
            pass
        # Listed once the gate has read the body and taken the code.
        while time.monotonic() < deadline:
            phone.setblocking(False)
            try:
                early = phone.recv(1, socket.MSG_PEEK)
            except BlockingIOError:
                early = None
            except OSError:
                early = b""
            if early is not None:
                status, why = read_head(phone, deadline)
                phone.close()
                return None, f"answered {status} before consent" if status else why
            status, body = self.control("GET", "status")
            if status != 200:
                phone.close()
                return None, f"no status to allow it by: {body if status is None else status}"
            for pending in json.loads(body).get("pending", []):
                if pending.get("name") == name:
                    return (phone, pending["id"]), None
            time.sleep(0.02)
        phone.close()
        return None, "never listed as waiting for consent"

    def pairing_ended(self, phone, pending_id):
        """Allows the waiting pairing: 200 when the phone got its key, or why not."""
        outcome = {}
        # The control API answers the consent only once the phone has heard: in the meantime
        # the phone's own answer is read.
        allow = threading.Thread(target=lambda: outcome.update(
            answer=self.control("POST", f"pairing/{pending_id}", '{"allow":true}')))
        allow.start()
        status, body = read_answer(phone, time.monotonic() + self.bound, whole=True)
        phone.close()
        allow.join()
        if status is None and outcome["answer"][0] is None:
            return None, f"the consent was not taken: {outcome['answer'][1]}"
        return status, body

    def paired_phone_key(self):
        """A phone paired as a person would pair it, the gate calm: its key."""
        started, why = self.pairing_started("Bench phone", 0.0)
        if not started:
            sys.exit(f"The calm gate did not pair a phone: {why}")
        status, body = self.pairing_ended(*started)
        if status != 200:
            sys.exit(f"The calm gate did not pair a phone: {status or body}")
        return json.loads(body)["key"]


class Tally:
    """What became of every probe, by kind, timing and second."""

    def __init__(self):
        self.lock = threading.Lock()
        self.results = []  # (second, kind, timing, served, why)

    def add(self, second, kind, timing, expected, outcome):
        status, why = outcome
        served = status == expected
        if status is not None and not served:
            why = f"answered {status}"
        with self.lock:
            self.results.append((second, kind, timing, served, None if served else why))


def run_probe(tally, gate, second, kind, timing, delay, request):
    tally.add(second, kind, timing, 200, gate.send(request, delay))


def pairings(tally, gate, start, length, stop, pending_threads):
    """Once a second a pairing written at once, then one written late, one at a time (one code
    is good at a time); a second that comes while the one before is still starting is not
    tried. Each is allowed on a thread of its own once the control API lists it."""
    number = 0
    tried_second = -1
    while not stop.is_set():
        second = int(time.monotonic() - start)
        if second >= length:
            return
        if second == tried_second:
            stop.wait(start + second + 1 - time.monotonic())
            continue
        tried_second = second
        for timing, delay in timings:
            number += 1
            started, why = gate.pairing_started(f"Probe phone {number}", delay)
            if not started:
                tally.add(second, "pairing", timing, 200, (None, why))
                continue

            def end(second=second, timing=timing, started=started):
                tally.add(second, "pairing", timing, 200, gate.pairing_ended(*started))

            thread = threading.Thread(target=end)
            thread.start()
            pending_threads.append(thread)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sockets(pid):
    """How many of the process's descriptors are sockets."""
    folder = f"/proc/{pid}/fd"
    count = 0
    for name in os.listdir(folder):
        try:
            count += os.readlink(f"{folder}/{name}").startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return count


def descriptor_limit(pid):
    """The process's soft limit on descriptors, as it set it."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


def end_with_parent():
    """In a child before it runs: it is killed when this process ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def cpu_list(text):
    """The cores that taskset's list names ("0,1", "0-3")."""
    cores = set()
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def slowhttptest_rows(path):
    """slowhttptest's CSV: per second, its connections and whether its own probe was
    answered (its last column is its connection count while the service was available,
    0 while its last probe went unanswered)."""
    with open(path) as csv_file:
        rows = list(csv.DictReader(csv_file))
    key = next(k for k in rows[0] if k.strip().lower().startswith("service"))
    return [{"second": int(row["Seconds"]), "connected": int(row["Connected"]), "pending": int(row["Pending"]),
             "closed": int(row["Closed"]), "available": int(row[key]) != 0} for row in rows]


def strip(marks):
    return "".join(marks) if marks else "(none)"


def run_case(case, port, pid, control_key, results_path, prefix):
    env = os.environ
    rate, connections = int(env["RATE"]), int(env["CONNECTIONS"])
    length, interval, bound = int(env["LENGTH"]), int(env["INTERVAL"]), float(env["PROBE"])
    gate = Gate(port, control_key, bound)
    program = env.get("PROGRAM", "")

    requests = {
        "health": gate.request("GET", "/__corvane/health"),
        "control status": gate.control_request("GET", "status"),
        "paired phone": gate.request("GET", "/__screen", f"authorization: Bearer {gate.paired_phone_key()}\r\n"),
    }
    for kind, request in requests.items():
        status, why = gate.send(request)
        if status != 200:
            sys.exit(f"The calm gate did not serve {kind}: {status or why}")

    url = f"http://127.0.0.1:{port}"
    slow = ["slowhttptest", "-c", str(connections), "-r", str(rate), "-l", str(length), "-i", str(interval),
            "-p", str(int(bound)), "-g", "-o", prefix]
    attacks = {
        "slow-headers": slow[:1] + ["-H"] + slow[1:] + ["-u", f"{url}/__corvane/health"],
        "slow-body-pair": slow[:1] + ["-B"] + slow[1:] + ["-u", f"{url}/__corvane/pair"],
        "slow-body-health": slow[:1] + ["-B"] + slow[1:] + ["-u", f"{url}/__corvane/health"],
        **{kind: [sys.executable, os.path.abspath(__file__), "flood", kind, str(port), str(rate), str(connections),
                  str(length)] for kind in flood_heads},
    }
    titles = {
        "slow-headers": "slowhttptest -H (slow headers) against the health route",
        "slow-body-pair": "slowhttptest -B (slow body) against the pairing route",
        "slow-body-health": "slowhttptest -B (slow body) against the health route",
        "body-never-sent": "kept-alive health requests promising a body of 100 bytes that never comes,"
                           " their peers never reading nor closing",
        "refused": "refused heads (two host fields), their peers never reading nor closing",
        "pipelined-unread": f"{env.get('PIPELINED', '2000')} kept-alive health requests pipelined in one write,"
                            " their answers never read, their peers never closing",
    }
    if case not in attacks:
        sys.exit(f"Unknown case {case}: one of {', '.join(attacks)}")

    # The gate's cores are loaded with busy loops; what asks it runs on the others.
    gate_cpus = cpu_list(env.get("GATE_CPUS", ""))
    busy = []
    if gate_cpus:
        others = os.sched_getaffinity(0) - gate_cpus
        if others:
            os.sched_setaffinity(0, others)
        for cpu in sorted(gate_cpus) * int(env.get("BUSY", "0")):
            busy.append(subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"],
                                         preexec_fn=end_with_parent))
        atexit.register(lambda: [loop.kill() for loop in busy])

    before_fds = descriptors(pid)
    before_sockets = sockets(pid)
    fd_limit = descriptor_limit(pid)
    held = {"most": 0, "by_second": {}, "fds": 0, "connections": 0}
    stop = threading.Event()
    start = time.monotonic()

    def watch():
        while not stop.wait(0.1):
            try:
                fds = descriptors(pid)
                connections_open = sockets(pid) - before_sockets
            except OSError:
                return
            now = fds - before_fds
            held["most"] = max(held["most"], now)
            held["fds"] = max(held["fds"], fds)
            held["connections"] = max(held["connections"], connections_open)
            second = int(time.monotonic() - start)
            held["by_second"][second] = max(held["by_second"].get(second, 0), now)

    with open(f"{prefix}.log", "w") as log, open(f"{prefix}.out", "w") as out:
        attacker = subprocess.Popen(attacks[case], stdout=out, stderr=log, cwd=os.path.dirname(prefix))
        watcher = threading.Thread(target=watch)
        watcher.start()
        tally = Tally()
        threads, pairing_threads = [], []
        pairer = threading.Thread(target=pairings, args=(tally, gate, start, length, stop, pairing_threads))
        pairer.start()
        for second in range(length):
            wait = start + second - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            for kind, request in requests.items():
                for timing, delay in timings:
                    thread = threading.Thread(target=run_probe, args=(tally, gate, second, kind, timing, delay, request))
                    thread.start()
                    threads.append(thread)
        time.sleep(max(start + length - time.monotonic(), 0))
        stop.set()
        pairer.join()
        for thread in threads + pairing_threads:
            thread.join()
        watcher.join()
        try:
            attacker.wait(timeout=60)
        except subprocess.TimeoutExpired:
            attacker.kill()
            attacker.wait()
        for loop in busy:
            loop.kill()
            loop.wait()
    peak_kib = status_kib(pid, "VmHWM")

    # What the attacker saw.
    attacker_note, service = "", None
    if case in flood_heads:
        lines = [json.loads(line) for line in open(f"{prefix}.out") if line.startswith("{")]
        summary = next((line for line in lines if "opened" in line and "second" not in line), None)
        if not summary:
            sys.exit(f"The flood gave no figures: {open(f'{prefix}.log').read()[-2000:]}")
        attacker_connected, opened = summary["most_open"], summary["opened"]
        attacker_note = (f"the flood opened {summary['opened']} connections in {length} s"
                         f" ({summary['opened'] / length:.0f} a second), {summary['failed']} failing to connect;"
                         f" at most {summary['most_open']} open at once; {summary['recycled']} closed by the flood"
                         f" itself to open more, each {lingering:g} s or more after the gate had ended it")
        by_second = {line["second"]: line["open"] for line in lines if "second" in line}
    else:
        if not os.path.exists(f"{prefix}.csv") or os.path.getsize(f"{prefix}.csv") == 0:
            sys.exit(f"slowhttptest wrote no figures: {open(f'{prefix}.log').read()[-2000:]}")
        rows = slowhttptest_rows(f"{prefix}.csv")
        last = rows[-1]
        attacker_connected = max(row["connected"] for row in rows)
        opened = last["connected"] + last["pending"] + last["closed"]
        down = [row for row in rows if not row["available"]]
        service = {"down": len(down), "of": len(rows),
                   "from": (down[0]["second"], down[0]["connected"]) if down else None,
                   "strip": strip(["." if row["available"] else "X" for row in rows])}
        reached = next((row["second"] for row in rows if row["connected"] + row["pending"] + row["closed"]
                        >= connections), None)
        attacker_note = (f"slowhttptest opened {opened} of {connections} connections"
                         + (f", all by second {reached}" if reached is not None else f" in {last['second']} s")
                         + f"; at most {attacker_connected} connected at once")
        by_second = {row["second"]: row["connected"] for row in rows}

    served = collections.Counter()
    tried = collections.Counter()
    reasons = collections.defaultdict(collections.Counter)
    per_second = collections.Counter()
    for second, kind, timing, ok, why in tally.results:
        tried[(kind, timing)] += 1
        if ok:
            served[(kind, timing)] += 1
        else:
            reasons[(kind, timing)][why] += 1
            per_second[second] += 1
    probes_per_second = len(requests) * len(timings) + len(timings)
    marks = []
    for second in range(length):
        lost = per_second.get(second, 0)
        marks.append("." if not lost else ("X" if lost >= probes_per_second else str(min(lost, 9))))

    print(f"-- {titles[case]}: {connections} connections at {rate} a second, {length} s"
          + ("" if case in flood_heads else f", a piece every {interval} s"))
    print(f"  {attacker_note}")
    print(f"  the gate held at most {held['fds']} descriptors of its limit of {fd_limit}"
          f" ({held['most']} over those before), at most {held['connections']} connections open;"
          f" peak resident memory {peak_kib / 1024:.1f} MiB")
    if service:
        first = (f", from second {service['from'][0]} ({service['from'][1]} connected)"
                 if service["from"] else "")
        print(f"  slowhttptest's own probe: unavailable {service['down']} of {service['of']} seconds{first}")
        print(f"    a second each (. available, X unavailable): {service['strip']}")
    print("  probes served (a probe unanswered within"
          f" {bound:g} s is not served):")
    for kind in kinds:
        cells = []
        for timing, _ in timings:
            cells.append(f"{timing} {served[(kind, timing)]} of {tried[(kind, timing)]}")
        print(f"    {kind + ':':<16}" + ", ".join(cells))
        for timing, _ in timings:
            if reasons[(kind, timing)]:
                print(f"      {timing}, not served: "
                      + "; ".join(f"{why} ({n})" for why, n in reasons[(kind, timing)].most_common()))
    print(f"    a second each (. all {probes_per_second} served, n: n not served, X none): {strip(marks)}")
    tens = sorted(set(range(0, length, 10)) | {length - 1})
    print("  the attacker's connections / the gate's held, every 10 s: "
          + ", ".join(f"{s} s {by_second.get(s, 0)}/{held['by_second'].get(s, 0)}" for s in tens))

    record = {"program": program, "case": case, "connections": connections, "rate": rate, "length": length,
              "served": {f"{k}|{t}": served[(k, t)] for k in kinds for t, _ in timings},
              "tried": {f"{k}|{t}": tried[(k, t)] for k in kinds for t, _ in timings},
              "held": held["most"], "descriptors": [held["fds"], fd_limit], "open": held["connections"],
              "attacker": [opened, attacker_connected], "peak_mib": round(peak_kib / 1024, 1),
              "unavailable": [service["down"], service["of"]] if service else None}
    with open(results_path, "a") as results:
        results.write(json.dumps(record) + "\n")


def flood(kind, port, rate, connections, length):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    budget = min(connections, hard - 20)
    request = flood_heads[kind]
    address = ("127.0.0.1", port)
    # Thousands of connections held from one address leave the kernel searching its port
    # range for every new one, slower the fuller it is: the flood spreads them over a few
    # loopback addresses, each with its ports picked only at connect.
    sources = [f"127.0.0.{n}" for n in range(2, 10)]
    bind_address_no_port = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
    poller = select.epoll()
    connecting, held = {}, {}
    ended = collections.deque()  # (when the gate ended it, socket), oldest first, still open
    opened = failed = recycled = most_open = 0
    start = time.monotonic()
    next_at, second = start, 0

    def open_now():
        return len(connecting) + len(held) + len(ended)

    def report(now):
        nonlocal second
        while now - start >= second + 1:
            print(json.dumps({"second": second, "open": open_now(), "opened": opened}), flush=True)
            second += 1

    while True:
        now = time.monotonic()
        if now - start >= length:
            break
        report(now)
        # A schedule that fell behind (the descriptors all in use) does not burst to catch up.
        next_at = max(next_at, now - 0.1)
        while next_at <= now:
            if len(connecting) + len(held) + len(ended) >= budget:
                if ended and ended[0][0] <= now - lingering:
                    ended.popleft()[1].close()
                    recycled += 1
                else:
                    next_at = now + 0.01
                    break
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
            s.setsockopt(socket.IPPROTO_IP, bind_address_no_port, 1)
            s.bind((sources[opened % len(sources)], 0))
            code = s.connect_ex(address)
            next_at += 1 / rate
            if code not in (0, errno.EINPROGRESS):
                failed += 1
                s.close()
                continue
            opened += 1
            connecting[s.fileno()] = s
            poller.register(s.fileno(), select.EPOLLOUT | select.EPOLLRDHUP)
        for fd, events in poller.poll(max(min(next_at - time.monotonic(), 0.01), 0)):
            if fd in connecting and events & select.EPOLLOUT:
                s = connecting.pop(fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    failed += 1
                    poller.unregister(fd)
                    s.close()
                    continue
                try:
                    s.send(request)
                except OSError:
                    pass
                held[fd] = s
                most_open = max(most_open, open_now())
                poller.modify(fd, select.EPOLLRDHUP)
                if not events & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                    continue
            if events & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                s = held.pop(fd, None) or connecting.pop(fd, None)
                if s is None:
                    continue
                poller.unregister(fd)
                ended.append((time.monotonic(), s))
    report(time.monotonic())
    print(json.dumps({"opened": opened, "failed": failed, "most_open": most_open, "recycled": recycled}), flush=True)


def table(results_path):
    records = [json.loads(line) for line in open(results_path)]
    programs = list(dict.fromkeys(r["program"] for r in records))
    by = {(r["program"], r["case"]): r for r in records}
    print("== by case; columns: " + "; ".join(f"({n + 1}) {p}" for n, p in enumerate(programs)))
    for case in dict.fromkeys(r["case"] for r in records):
        def row(label, cell):
            cells = [cell(by[(p, case)]) if (p, case) in by else "-" for p in programs]
            print(f"  {label:<28}" + "".join(f"{f'({n + 1}) {c}':<20}" for n, c in enumerate(cells)))

        print(f"{case}:")
        for kind in kinds:
            for timing, _ in timings:
                key = f"{kind}|{timing}"
                row(f"{kind}, {timing}", lambda r: f"{r['served'][key]} of {r['tried'][key]} served")
        row("the attacker: opened, most", lambda r: "{}, {}".format(*r["attacker"]))
        row("descriptors at most, limit", lambda r: "{}, {}".format(*r.get("descriptors", ["-", "-"])))
        row("connections open at most", lambda r: str(r.get("open", "-")))
        row("peak resident memory", lambda r: f"{r['peak_mib']} MiB")
        if any(r["unavailable"] for r in records if r["case"] == case):
            row("slowhttptest: unavailable", lambda r: "{} of {} s".format(*r["unavailable"]))


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "case" and len(sys.argv) == 8:
        run_case(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6], sys.argv[7])
    elif mode == "flood" and len(sys.argv) == 7 and sys.argv[2] in flood_heads:
        flood(sys.argv[2], *map(int, sys.argv[3:7]))
    elif mode == "table" and len(sys.argv) == 3:
        table(sys.argv[2])
    else:
        sys.exit(__doc__)
