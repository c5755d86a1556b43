#!/usr/bin/env python3
"""One session's echo, side by side with OpenSSH's sshd on the same machine: the same
OpenSSH client (`ssh -T`) writes a line and waits for it to come back, LINES times back to
back, first to KESTRO (a chat line comes back to its poster) and then to a private sshd
whose forced command is `cat`. Both servers run pinned to SERVER_CPUS (4-5), the client to
CLIENT_CPUS (0-3). Prints the round trip p50/p99 and the server's CPU per line: every
thread of every process of the server (for sshd: the listener, the session's processes
and `cat`), from /proc/PID/task/*/schedstat. Needs /usr/sbin/sshd (Debian's
openssh-server); not run by `make bench`.

usage: echo_vs_sshd.py [LINES [PASSES]]   (default 2000 3; KESTRO_BIN names the binary)"""

import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402

SERVER_CPUS = os.environ.get("SERVER_CPUS", "4-5")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "0-3")
SSHD = "/usr/sbin/sshd"


def tree(pid):
    """pid and every process below it."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        for t in os.listdir("/proc/%d/task" % p) if os.path.exists("/proc/%d" % p) else []:
            try:
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
    return found


def cpu_ns(pids):
    total = 0
    for p in pids:
        try:
            for t in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/schedstat" % (p, t)) as f:
                    total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def run_lines(argv, root_pid, ready, lines):
    """Starts the client, waits for `ready`, then echoes `lines` lines one at a time.
    Returns (round trips in us, server CPU ns)."""
    proc = subprocess.Popen(["taskset", "-c", CLIENT_CPUS] + argv, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    try:
        out = os.read(proc.stdout.fileno(), 65536) if ready else b""
        deadline = time.time() + 15
        while ready and ready not in out:
            if time.time() > deadline:
                raise RuntimeError("no %r from %s" % (ready, argv[0]))
            out += os.read(proc.stdout.fileno(), 65536)
        time.sleep(0.5)
        pids = tree(root_pid)
        cpu0 = cpu_ns(pids)
        trips = []
        for i in range(lines):
            token = b"echo-%06d" % i
            t0 = time.perf_counter()
            proc.stdin.write(token + b"\n")
            got = b""
            while token not in got:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    raise RuntimeError("session ended at line %d" % i)
                got += chunk
            trips.append((time.perf_counter() - t0) * 1e6)
        cpu1 = cpu_ns(tree(root_pid))
        return trips, cpu1 - cpu0
    finally:
        kestro_e2e.kill_by_pid(proc)


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def report(name, trips, cpu):
    print("  %-7s p50 %4.0f us  p99 %4.0f us  server CPU %5.1f us per line" %
          (name, pct(trips, 0.5), pct(trips, 0.99), cpu / 1000.0 / len(trips)))


def kestro_pass(lines):
    port = kestro_e2e.free_port()
    with tempfile.TemporaryDirectory() as d:
        argv = ["taskset", "-c", SERVER_CPUS, kestro_e2e.kestro_bin(), "-addr",
                "127.0.0.1:%d" % port, "-host-key", d + "/host_ed25519", "-tor-exits=false",
                "-msg-rate", "1000000", "-msg-burst", "1000000"]
        server = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        try:
            wait_accepting(port, "kestro")
            client = chat_client.ssh_argv(port, "guest", extra=["-T"])
            return run_lines(client, server.pid, b"Now in #", lines)
        finally:
            kestro_e2e.kill_by_pid(server)


def sshd_pass(lines):
    port = kestro_e2e.free_port()
    with tempfile.TemporaryDirectory() as d:
        key = d + "/id_ed25519"
        for path in (key, d + "/host_ed25519"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
        os.replace(key + ".pub", d + "/authorized_keys")
        os.makedirs("/run/sshd", exist_ok=True)
        config = d + "/sshd_config"
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/host_ed25519\n"
                    "AuthorizedKeysFile %s/authorized_keys\nStrictModes no\nUsePAM no\n"
                    "PermitRootLogin yes\nForceCommand cat\nPidFile %s/sshd.pid\n" % (port, d, d, d))
        server = subprocess.Popen(["taskset", "-c", SERVER_CPUS, SSHD, "-D", "-e", "-f", config],
                                  stderr=subprocess.DEVNULL)
        try:
            wait_accepting(port, "sshd")
            client = chat_client.ssh_argv(port, os.environ.get("USER", "root"), identity=key,
                                          extra=["-T"])
            return run_lines(client, server.pid, None, lines)
        finally:
            kestro_e2e.kill_by_pid(server)


def wait_accepting(port, name):
    deadline = time.time() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if time.time() > deadline:
                raise RuntimeError("%s did not start" % name)
            time.sleep(0.05)


def main():
    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if not os.path.exists(SSHD):
        sys.exit("echo_vs_sshd: %s is missing (apt-get install openssh-server)" % SSHD)
    print("echo_vs_sshd: %d lines back to back, one session, servers on CPUs %s" %
          (lines, SERVER_CPUS))
    for i in range(passes):
        print("pass %d" % (i + 1))
        report("kestro", *kestro_pass(lines))
        report("sshd", *sshd_pass(lines))


if __name__ == "__main__":
    main()
