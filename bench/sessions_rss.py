#!/usr/bin/env python3
"""Load generator: holds N concurrent chat sessions (OpenSSH clients without a pty) on a
server started for the purpose on 127.0.0.1, then reports the server's resident memory per
session. Bounded in count and time; every process it starts is ended by pid.

usage: sessions_rss.py [N]   (default 300; KESTRO_BIN names the server binary)"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    args = ["-max-clients", str(n + 10), "-max-per-ip", str(n + 10),
            "-conn-per-min", str(n + 10), "-max-tcp-per-ip", str(n + 10)]
    with kestro_e2e.Kestro(args) as server:
        server.wait_ready()
        base = rss_kib(server.proc.pid)
        users = []
        try:
            start = time.monotonic()
            for _ in range(n):
                users.append(chat_client.ChatUser(server.port, user="guest"))
            held = 0
            for u in users:
                try:
                    u.wait_for(r"Now in #general", timeout=60)
                    held += 1
                except AssertionError:
                    pass
            took = time.monotonic() - start
            loaded = rss_kib(server.proc.pid)
            per = (loaded - base) / max(held, 1)
            print("sessions held: %d of %d (connected in %.1f s)" % (held, n, took))
            print("server RSS: %d KiB idle, %d KiB loaded, %.1f KiB per session"
                  % (base, loaded, per))
        finally:
            for u in users:
                u.kill()


if __name__ == "__main__":
    main()
