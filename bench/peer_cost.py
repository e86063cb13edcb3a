#!/usr/bin/env python3
"""What one other host of the LAN can cost the kiosk's server: memory and time.

Run by bench/peer_cost.sh inside a private network namespace in which 192.0.2.1 is the kiosk's
address and 192.0.2.2 (the other host) and 192.0.2.3 (a third, well-behaved host) are made local
too, so their connections reach the kiosk as other hosts. Each attack gets a fresh kiosk; the
figures are its peak resident memory (VmHWM) before and after, how long the attack held the kiosk,
and whether the kiosk answered the third host and its own screen meanwhile.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

BIN = sys.argv[1]
KIOSK = "192.0.2.1"
ATTACKER = "192.0.2.2"
THIRD = "192.0.2.3"
PORT = 8080


def vm(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024  # MB
    return 0


def connect(source, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((KIOSK, PORT))
    return s


def health(source, timeout=5):
    """True when GET /api/health answers 200 within the time-out."""
    try:
        s = connect(source, timeout)
        # As another kiosk sends it: the address in the manifest.
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def read_reply(s, limit):
    """Reads until the kiosk closes or answers; gives (status line, seconds) or the error."""
    start = time.monotonic()
    data = b""
    s.settimeout(limit)
    try:
        while b"\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        return f"({type(e).__name__})", time.monotonic() - start
    line = data.split(b"\r\n", 1)[0].decode(errors="replace") or "(closed without reply)"
    return line, time.monotonic() - start


class Kiosk:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pexa-peer-cost-")
        env = dict(os.environ, PEXA_ADMIN_URL="http://127.0.0.1:1", ASAN_OPTIONS="detect_leaks=0")
        self.out = open(os.path.join(self.dir, "out.log"), "w")
        self.proc = subprocess.Popen([BIN], cwd=self.dir, env=env, stdout=self.out, stderr=subprocess.STDOUT)
        for _ in range(300):
            if health(THIRD, 1):
                break
            time.sleep(0.1)
        self.base = vm(self.proc.pid, "VmHWM")

    def peak(self):
        return vm(self.proc.pid, "VmHWM")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.out.close()
        subprocess.run(["rm", "-rf", self.dir])


def watch(kiosk, stop, seen):
    """Samples, every half second, whether the third host and the screen (loopback) get health."""
    while not stop.is_set():
        seen["third"].append(health(THIRD, 3))
        seen["screen"].append(health("127.0.0.1", 3))
        time.sleep(0.5)


def run(name, attack):
    kiosk = Kiosk()
    stop = threading.Event()
    seen = {"third": [], "screen": []}
    watcher = threading.Thread(target=watch, args=(kiosk, stop, seen))
    watcher.start()
    start = time.monotonic()
    try:
        detail = attack()
    except OSError as e:
        detail = f"attack ended: {type(e).__name__}: {e}"
    took = time.monotonic() - start
    stop.set()
    watcher.join()
    third = f"{sum(seen['third'])}/{len(seen['third'])}"
    screen = f"{sum(seen['screen'])}/{len(seen['screen'])}"
    print(f"{name}: RSS peak {kiosk.base} MB -> {kiosk.peak()} MB; held {took:.1f} s; {detail}; "
          f"third host answered {third}, screen {screen}; kiosk {'alive' if kiosk.alive() else 'DEAD'}",
          flush=True)
    kiosk.stop()


def pri_gzip():
    gz = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    body = b"".join(gz.compress(zeros) for _ in range(640)) + gz.flush()
    s = connect(ATTACKER)
    head = (f"PRI /api/health HTTP/1.1\r\nHost: kiosk\r\nContent-Encoding: gzip\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    try:
        s.sendall(head + body)
    except OSError as e:
        return f"{len(body) // 1024} KB gzip body (640 MB inflated): send stopped ({type(e).__name__})"
    line, secs = read_reply(s, 120)
    s.close()
    return f"{len(body) // 1024} KB gzip body (640 MB inflated): {line} after {secs:.1f} s"


def pri_chunked():
    s = connect(ATTACKER)
    s.sendall(b"PRI /x HTTP/1.1\r\nHost: kiosk\r\nTransfer-Encoding: chunked\r\n\r\n")
    chunk = b"%x\r\n" % (1 << 20) + b"c" * (1 << 20) + b"\r\n"
    sent = 0
    try:
        s.settimeout(30)
        for _ in range(200):
            s.sendall(chunk)
            sent += 1
        s.sendall(b"0\r\n\r\n")
    except OSError as e:
        return f"chunked body: send stopped after {sent} MB ({type(e).__name__})"
    line, secs = read_reply(s, 60)
    s.close()
    return f"chunked body of {sent} MB sent: {line}"


def header_flood():
    s = connect(ATTACKER)
    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: kiosk\r\n")
    block = b"X-Flood: 0123456789\r\n" * 50000  # 1 MB
    sent = 0
    try:
        s.settimeout(30)
        for _ in range(50):
            s.sendall(block)
            sent += 1
        s.sendall(b"\r\n")
    except OSError as e:
        return f"header lines: send stopped after {sent} MB ({type(e).__name__})"
    line, secs = read_reply(s, 60)
    s.close()
    return f"50 MB of header lines sent: {line}"


def header_flood_many():
    """The same flood on many connections at once, 4 MB each."""
    socks = []
    for _ in range(64):
        try:
            socks.append(connect(ATTACKER))
        except OSError:
            break
    block = b"X-Flood: 0123456789\r\n" * 50000
    alive = len(socks)
    for s in socks:
        try:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: kiosk\r\n")
        except OSError:
            pass
    for _ in range(4):
        for s in socks:
            try:
                s.settimeout(5)
                s.sendall(block)
            except OSError:
                pass
    open_after = 0
    for s in socks:
        try:
            s.settimeout(0.2)
            s.sendall(b"X: y\r\n")
            open_after += 1
        except OSError:
            pass
        s.close()
    return f"{alive} connections accepted of 64, 4 MB of header lines each; {open_after} still open at the end"


def slot_hold():
    socks = []
    for _ in range(300):
        try:
            s = connect(ATTACKER, timeout=2)
            s.sendall(b"POST /images/x HTTP/1.1\r\nHost: kiosk\r\nContent-Length: 1000000\r\n\r\n0123456789")
            socks.append(s)
        except OSError:
            break
    opened = len(socks)
    # Keep each request alive with a byte every 5 s, as a slow sender would, and see how long
    # the kiosk keeps them.
    start = time.monotonic()
    left = opened
    while left > 0 and time.monotonic() - start < 150:
        time.sleep(5)
        left = 0
        for s in socks:
            try:
                s.settimeout(0.01)
                try:
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        continue
                except socket.timeout:
                    pass
                s.sendall(b"x")
                left += 1
            except OSError:
                pass
    held = time.monotonic() - start
    for s in socks:
        s.close()
    return f"{opened} connections opened; {left} still open after {held:.0f} s"


def idle_flood():
    """2,000 connections that never send a byte, held for 15 s."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    socks = []
    for _ in range(2000):
        try:
            socks.append(connect(ATTACKER, timeout=2))
        except OSError:
            break
    opened = len(socks)
    time.sleep(15)
    open_after = 0
    for s in socks:
        try:
            s.settimeout(0.01)
            try:
                if s.recv(1, socket.MSG_PEEK) == b"":
                    continue
            except socket.timeout:
                pass
            open_after += 1
        except OSError:
            pass
        s.close()
    return f"{opened} idle connections opened; {open_after} still open after 15 s"


ATTACKS = {
    "pri-gzip": pri_gzip,
    "pri-chunked": pri_chunked,
    "header-flood": header_flood,
    "header-flood-64": header_flood_many,
    "slot-hold": slot_hold,
    "idle-flood": idle_flood,
}

for name in sys.argv[2:] or ATTACKS:
    run(name, ATTACKS[name])
