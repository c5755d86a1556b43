"""Concurrent sessions against the ThreadSanitizer build of the server: for a bounded time
users chat, move between rooms, rename, and leave by /quit, end of input or a dropped
connection, then come back; the health endpoint is polled meanwhile. An interrupt with
users connected must end the server with status 0 and no ThreadSanitizer report.

Only the TSan tree registers this test (it sets KESTRO_BIN, KESTRO_LAUNCHER and
TSAN_OPTIONS); by hand: KESTRO_BIN=build-tsan/kestro python3 tests/e2e/tsan_sessions.py"""

import os
import platform
import re
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402

# g++ 12's TSan needs the binary run without address space randomisation.
os.environ.setdefault("KESTRO_LAUNCHER", "setarch %s -R" % platform.machine())
os.environ.setdefault("TSAN_OPTIONS", "halt_on_error=0 exitcode=66 second_deadlock_stack=1")

USERS = 6
SECONDS = 15
ROOMS = ("chinese", "english", "technology", "anonymous")
WAIT = 30  # seconds for any one answer: TSan slows the server down several times
FAREWELL = "已断开 Disconnected: 服务器重启"
REPORT = "WARNING: ThreadSanitizer"


def tsan_reports(text):
    """Each ThreadSanitizer report on the server's stderr, from its opening rule of '='
    to its closing one."""
    return re.findall(r"^={10,}\n(?:WARNING|ERROR): ThreadSanitizer.*?^={10,}$", text,
                      re.M | re.S)


def session_round(port, worker, n):
    """One session from welcome to its end; how it ends cycles through the three ways."""
    u = chat_client.ChatUser(port, user="u%d" % worker)
    try:
        nick = u.nick(WAIT)
        u.wait_for(r"Now in #general", WAIT)
        u.send("hello %d.%d\n" % (worker, n))
        u.wait_for(r"<%s> hello %d\.%d\n" % (nick, worker, n), WAIT)
        room = ROOMS[(worker + n) % len(ROOMS)]
        u.send("/join %s\n" % room)
        u.wait_for(r"Now in #%s" % room, WAIT)
        new = "w%d_%d" % (worker, n)
        u.send("/nick %s\n" % new)
        u.wait_for(r"改名为 %s" % new, WAIT)
        u.send("in %s as %s\n" % (room, new))
        u.wait_for(r"<%s> in %s as %s\n" % (new, room, new), WAIT)
        end = n % 3
        if end == 0:
            u.send("/quit\n")
            u.wait_for("再见！Bye!\n", WAIT)
        elif end == 1:
            u.proc.stdin.close()
        if end == 2:
            u.kill()  # the connection drops without a word
        elif u.wait(WAIT) != 0:
            raise AssertionError("ssh ended with %s:\n%s" % (u.proc.returncode, u.text()))
    finally:
        u.close()


def poll_health(port, stop):
    while not stop.wait(0.2):
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\n\r\n")
            while s.recv(4096):
                pass


class TsanSessions(unittest.TestCase):
    def test_concurrent_sessions_have_no_race(self):
        health = kestro_e2e.free_port()
        with kestro_e2e.Kestro(["-health-addr", "127.0.0.1:%d" % health, "-max-per-ip", "100",
                                "-max-tcp-per-ip", "100", "-conn-per-min", "100000",
                                "-msg-rate", "100", "-msg-burst", "100"]) as server:
            try:
                status = self.run_load(server, health)
            finally:
                server.kill()
                text = server.stderr_text()
                if REPORT in text:  # also when the load failed: a race may be why
                    reports = tsan_reports(text) or [text]
                    print("\n%d ThreadSanitizer report(s):\n%s"
                          % (len(reports), "\n".join(reports)), file=sys.stderr)
            self.assertEqual(text.count(REPORT), 0, "ThreadSanitizer reports, printed above")
            self.assertEqual(status, 0, text)
            self.assertRegex(server.lines[-1], r"level=INFO msg=stopped$")

    def run_load(self, server, health):
        server.wait_ready(WAIT)
        errors = []
        stop = threading.Event()
        last = [None] * USERS  # the session each worker leaves open for the interrupt
        rounds = [0] * USERS
        started = threading.Barrier(USERS + 1, timeout=3 * WAIT)

        def guarded(fn, *args):
            try:
                fn(*args)
            except BaseException as e:  # noqa: BLE001 -- reported by the main thread
                errors.append("%s: %s" % (fn.__name__, e))
                stop.set()

        def worker(i):
            deadline = time.monotonic() + SECONDS
            while time.monotonic() < deadline and not stop.is_set():
                session_round(server.port, i, rounds[i])
                rounds[i] += 1
            u = last[i] = chat_client.ChatUser(server.port, user="u%d" % i)
            u.wait_for(r"Now in #general", WAIT)

        def work(i):
            guarded(worker, i)
            started.wait()

        threads = [threading.Thread(target=work, args=(i,)) for i in range(USERS)]
        poller = threading.Thread(target=guarded, args=(poll_health, health, stop))
        for t in threads + [poller]:
            t.start()
        try:
            started.wait()
            stop.set()
            poller.join(WAIT)
            self.assertEqual(errors, [])
            print("%d sessions by %d users in %d s" % (sum(rounds), USERS, SECONDS))

            server.send_signal(signal.SIGINT)
            for u in last:
                u.wait_for(FAREWELL, WAIT)
                self.assertEqual(u.wait(WAIT), 0, u.text())
            return server.wait(WAIT)
        finally:
            stop.set()
            for t in threads:
                t.join(3 * WAIT)
            for u in last:
                if u is not None:
                    u.close()


if __name__ == "__main__":
    unittest.main()
