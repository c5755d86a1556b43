#!/usr/bin/env python3
"""Runtime cost of a server binary on 127.0.0.1: descriptors and proportional memory (PSS)
per idle session, then the CPU time, context switches and wall time of a run of short
OpenSSH logins. The server runs pinned (SERVER_CPUS, default 4-5); run the script itself
pinned elsewhere (`taskset -c 0-3 ...`), its clients inherit that. Bounded in count and
time; everything it starts is ended by pid.

usage: runtime_cost.py [IDLE_SESSIONS [LOGINS [PARALLEL]]]   (default 200 200 8;
KESTRO_BIN names the server binary)"""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402

SERVER_CPUS = os.environ.get("SERVER_CPUS", "4-5")


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def ctx_switches(pid):
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                for line in f:
                    if "ctxt_switches" in line:
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total


def wait_until(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def open_sessions(port, n):
    """n idle chat sessions (ssh -T); returns the users whose welcome arrived, and all."""
    users = []
    for _ in range(n):
        users.append(chat_client.ChatUser(port, user="guest"))
    held = []
    for u in users:
        try:
            u.wait_for(r"Now in #general", timeout=60)
            held.append(u)
        except AssertionError:
            pass
    return held, users


def one_login(port):
    argv = chat_client.ssh_argv(port, "guest", extra=["-T"])
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    return p.returncode


def main():
    idle = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    logins = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    parallel = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    limit = str(max(idle, logins) + 50)
    tmp = tempfile.mkdtemp(prefix="kestro-cost-")
    port = kestro_e2e.free_port()
    argv = ["taskset", "-c", SERVER_CPUS, kestro_e2e.kestro_bin(),
            "-addr", "127.0.0.1:%d" % port, "-host-key", os.path.join(tmp, "host_ed25519"),
            "-tor-exits=false", "-max-clients", limit, "-max-per-ip", limit,
            "-conn-per-min", "100000", "-max-tcp-per-ip", limit]
    server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, cwd=tmp)
    users = []
    try:
        pid = server.pid
        if not wait_until(lambda: os.path.exists(os.path.join(tmp, "host_ed25519.pub")), 10):
            raise SystemExit("server did not start")
        time.sleep(0.3)
        threads = len(os.listdir("/proc/%d/task" % pid))
        fds0, pss0 = fd_count(pid), pss_kib(pid)
        held, users = open_sessions(port, idle)
        time.sleep(0.5)
        fds1, pss1 = fd_count(pid), pss_kib(pid)
        n = max(len(held), 1)
        print("threads: %d" % threads)
        print("idle sessions: %d of %d" % (len(held), idle))
        print("descriptors: %d before, %d with the sessions, %.2f per session"
              % (fds0, fds1, (fds1 - fds0) / n))
        print("PSS: %d KiB before, %d KiB with the sessions, %.1f KiB per session"
              % (pss0, pss1, (pss1 - pss0) / n))
        for u in users:
            u.kill()
        users = []
        wait_until(lambda: fd_count(pid) <= fds0 + 2, 20)

        ticks0, cs0, t0 = cpu_ticks(pid), ctx_switches(pid), time.monotonic()
        with ThreadPoolExecutor(parallel) as pool:
            codes = list(pool.map(one_login, [port] * logins))
        took = time.monotonic() - t0
        ticks, cs = cpu_ticks(pid) - ticks0, ctx_switches(pid) - cs0
        hz = os.sysconf("SC_CLK_TCK")
        ok = sum(1 for c in codes if c == 0)
        print("logins: %d ok of %d, %d in parallel, %.2f s wall, %.1f logins/s"
              % (ok, logins, parallel, took, logins / took))
        print("server CPU: %.2f s (%.1f ms per login), context switches %d (%.0f per login)"
              % (ticks / hz, 1000.0 * ticks / hz / logins, cs, cs / logins))
    finally:
        for u in users:
            u.kill()
        if server.poll() is None:
            os.kill(server.pid, signal.SIGKILL)
            server.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
