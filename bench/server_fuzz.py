#!/usr/bin/env python3
"""A black-box mutation run of the kiosk's server: real API requests mutated by zzuf.

Run by bench/server_fuzz.sh inside a private network namespace (192.0.2.2 is another host of the
LAN there). Each request of the corpus is mutated with zzuf under a new seed and sent on a fresh
connection, alternately from loopback (the kiosk's own screen, which reaches every route) and from
the other host. The kiosk is the sanitizer build, with its system tools faked and its printer a
capture file. At the end: requests sent, replies by status class, connections the kiosk closed
without a reply, whether it answered its health check throughout, crashes, and the sanitizer
reports in its output.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

BIN, CORPUS, COUNT = sys.argv[1], sys.argv[2], int(sys.argv[3])
RATIO = os.environ.get("FUZZ_RATIO", "0.004:0.03")
PORT = 8080


def exchange(source, data, timeout=1):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1" if source == "127.0.0.1" else "192.0.2.1", PORT))
        s.sendall(data)
        # The request is all there is: the kiosk still answers a client that has shut its sending side.
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while len(reply) < 16:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply
    except OSError as e:
        return type(e).__name__
    finally:
        s.close()


def healthy():
    reply = exchange("127.0.0.1", b"GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 10)
    return isinstance(reply, bytes) and reply.startswith(b"HTTP/1.1 200")


work = tempfile.mkdtemp(prefix="pexa-fuzz-")
tools = os.path.join(work, "tools")
os.makedirs(tools)
for tool in ["nmcli", "netstat", "xrandr", "xinput", "lp", "lpstat", "apt", "apt-get", "sudo", "systemctl"]:
    path = os.path.join(tools, tool)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(path, 0o755)
os.makedirs(os.path.join(work, "devroot/dev/usb"))
open(os.path.join(work, "devroot/dev/usb/lp0"), "w").close()
kiosk_dir = os.path.join(work, "kiosk")
os.makedirs(kiosk_dir)
log_path = os.path.join(work, "kiosk.log")
env = dict(os.environ, PATH=tools + ":/usr/bin:/bin", PEXA_ADMIN_URL="http://127.0.0.1:1",
           PEXA_DEVICE_ROOT=os.path.join(work, "devroot"), CUPS_SERVER=os.path.join(work, "no-cups"),
           ASAN_OPTIONS="detect_leaks=0:abort_on_error=1", UBSAN_OPTIONS="print_stacktrace=1")
log = open(log_path, "w")
starts = 0


def start():
    global proc, starts
    starts += 1
    proc = subprocess.Popen([BIN], cwd=kiosk_dir, env=env, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(300):
        if healthy():
            return
        time.sleep(0.1)
    raise SystemExit("kiosk did not start")


start()
corpus = [open(os.path.join(CORPUS, n), "rb").read() for n in sorted(os.listdir(CORPUS))]
stats = {"2xx": 0, "3xx": 0, "4xx": 0, "5xx": 0, "other reply": 0, "closed without reply": 0, "socket error": 0}
crashes, resets, unhealthy = [], 0, 0
began = time.monotonic()
for i in range(COUNT):
    seed_input = corpus[i % len(corpus)]
    mutated = subprocess.run(["zzuf", "-s", str(i), "-r", RATIO], input=seed_input, capture_output=True).stdout
    reply = exchange("127.0.0.1" if i % 2 == 0 else "192.0.2.2", mutated)
    if isinstance(reply, str):
        stats["socket error"] += 1
    elif not reply:
        stats["closed without reply"] += 1
    elif re.match(rb"HTTP/1\.[01] [1-5]\d\d", reply):
        stats[reply[9:10].decode() + "xx"] = stats.get(reply[9:10].decode() + "xx", 0) + 1
    else:
        stats["other reply"] += 1
    code = proc.poll()
    if code is not None:
        if code == 0:
            resets += 1  # a mutated request that happened to be a factory reset: it ends with 0
        else:
            crashes.append((i, code))
        start()
        continue
    if i % 50 == 49 and not healthy():
        unhealthy += 1
elapsed = time.monotonic() - began
proc.send_signal(signal.SIGKILL)
proc.wait()
log.close()
text = open(log_path, errors="replace").read()
asan = len(re.findall(r"ERROR: AddressSanitizer", text))
ubsan = len(re.findall(r"runtime error:", text))
print(f"requests sent: {COUNT} in {elapsed:.0f} s (corpus of {len(corpus)}, zzuf ratio {RATIO})")
print("replies: " + ", ".join(f"{k} {v}" for k, v in stats.items()))
print(f"kiosk starts: {starts} (exits with status 0 after a reset: {resets}); crashes: {len(crashes)} {crashes[:10]}")
print(f"health checks failed: {unhealthy} of {COUNT // 50}")
print(f"sanitizer reports: AddressSanitizer {asan}, UndefinedBehaviorSanitizer {ubsan}")
if asan or ubsan or crashes:
    keep = os.path.join(tempfile.gettempdir(), "pexa-fuzz-kiosk.log")
    subprocess.run(["cp", log_path, keep])
    print(f"kiosk output kept in {keep}")
subprocess.run(["rm", "-rf", work])
