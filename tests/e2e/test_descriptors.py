"""The open-descriptor limit: a limit with room for no connection at all stops the start
before anything listens; a limit too low for the configured connections is logged once
at start and caps TCP admission, so a connection past it is closed at once instead of left
waiting; descriptors that run out anyway (accept, or a connection's socketpair) are logged
at most once per 10 s, and the server serves again once it has descriptors."""

import os
import re
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestro_e2e as k  # noqa: E402
import ssh_e2e  # noqa: E402

BANNER = b"SSH-2.0-KESTRO\r\n"
LOW_LIMIT = 100
SHORTAGE = r'level=WARN msg="out of descriptors" count=\d+$'


def low_limit_on_two_cpus(limit=LOW_LIMIT):
    """A preexec for the server: hard and soft limit `limit` (so the raise at start
    cannot lift it), and two CPUs, hence two event loops."""
    cpus = sorted(os.sched_getaffinity(0))[:2]

    def preexec():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        os.sched_setaffinity(0, cpus)
    return preexec


def connect(port, timeout=5):
    """A new connection and its first line: the banner, b"" when the server closed it at
    once, None when nothing came within `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            break
        except ConnectionRefusedError:  # "KESTRO listening" comes just before the bind
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    try:
        return s, ssh_e2e.read_line(s)
    except socket.timeout:
        return s, None


def socket_count(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except FileNotFoundError:
            pass
    return n


def open_fds(pid):
    return {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}


def settled_fds(pid):
    """The open descriptors once they stayed the same for 0.3 s."""
    deadline = time.monotonic() + 10
    fds, since = open_fds(pid), time.monotonic()
    while time.monotonic() - since < 0.3:
        if time.monotonic() > deadline:
            raise AssertionError("the open descriptors never settle")
        time.sleep(0.02)
        now = open_fds(pid)
        if now != fds:
            fds, since = now, time.monotonic()
    return fds


def limit_leaving(pid, free, idle):
    """A soft limit under which exactly `free` more descriptors can be opened: new
    descriptors take the lowest free numbers below the limit. Computed while only the
    `idle` set is open: a file the server holds for a moment (a time-zone lookup, say)
    would otherwise leave one more free once it closes."""
    deadline = time.monotonic() + 10
    while (used := open_fds(pid)) != idle:
        if time.monotonic() > deadline:
            raise AssertionError("descriptors beyond the idle set stay open: %r" % (used - idle))
        time.sleep(0.01)
    holes = [n for n in range(max(used) + free + 2) if n not in used]
    return holes[free]


class IdleServer:
    """A server with nothing open but its listener, whose soft limit a test may lower."""

    def __init__(self):
        self.srv = k.Kestro()
        try:
            self.srv.wait_ready()
            pid = self.srv.proc.pid
            deadline = time.monotonic() + 10
            while socket_count(pid) != 1:  # wait_ready's connection has gone
                if time.monotonic() > deadline:
                    raise AssertionError("connections still open")
                time.sleep(0.02)
            self.limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            self.idle_fds = settled_fds(pid)
        except BaseException:
            self.srv.close()
            raise

    def leave_free(self, free):
        pid = self.srv.proc.pid
        limit = limit_leaving(pid, free, self.idle_fds)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, self.limits[1]))

    def restore(self):
        resource.prlimit(self.srv.proc.pid, resource.RLIMIT_NOFILE, self.limits)

    def shortage_lines(self):
        return [l for l in self.srv.lines if re.search(SHORTAGE, l)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.srv.close()
        return False


class LowLimitAtStartTest(unittest.TestCase):
    def test_connections_past_what_the_limit_holds_are_closed_at_once(self):
        with k.Kestro(["-max-tcp-per-ip", "1000"], preexec=low_limit_on_two_cpus()) as srv:
            line = srv.wait_for_line(r'level=WARN msg="descriptor limit too low" ')
            m = re.search(r" limit=%d connections=(\d+) needed=(\d+)$" % LOW_LIMIT, line)
            self.assertTrue(m, line)
            holds, needed = int(m.group(1)), int(m.group(2))
            self.assertTrue(0 < holds < 30, line)
            self.assertGreater(needed, 3 * 2500)  # the default 2500 connections and more
            admitted = []
            try:
                for i in range(holds):
                    s, first = connect(srv.port)
                    admitted.append(s)
                    self.assertEqual(first, BANNER, "connection %d" % i)
                s, first = connect(srv.port)
                s.close()
                self.assertEqual(first, b"", "past the cap: closed at once, not left waiting")
                # A place that frees is taken again.
                admitted.pop().close()
                deadline = time.monotonic() + 5
                while True:
                    s, first = connect(srv.port)
                    if first == BANNER:
                        admitted.append(s)
                        break
                    s.close()
                    self.assertEqual(first, b"")
                    self.assertLess(time.monotonic(), deadline, "the freed place never came back")
                    time.sleep(0.05)
            finally:
                for s in admitted:
                    s.close()
            text = srv.stderr_text()
            self.assertEqual(text.count('msg="descriptor limit too low"'), 1, text)
            self.assertNotIn('msg="out of descriptors"', text)  # the cap kept them in hand


class NoRoomForOneConnectionTest(unittest.TestCase):
    def test_start_fails_before_anything_listens(self):
        limit = 70  # below the reserve of one or two event loops, so no connection fits
        loops = min(2, len(os.sched_getaffinity(0)))
        health = k.free_port()
        with k.Kestro(["-health-addr", "127.0.0.1:%d" % health],
                      preexec=low_limit_on_two_cpus(limit)) as srv:
            self.assertEqual(srv.wait(timeout=10), 1)
            # The reserve (64, 3 per event loop, 1 listener) and one connection's 3.
            needed = 64 + 3 * loops + 1 + 3
            self.assertEqual(len(srv.lines), 1, srv.stderr_text())
            self.assertRegex(srv.lines[0], r'^time=\S+ level=ERROR msg="descriptor limit too low" '
                                           r'limit=%d needed=%d$' % (limit, needed))
            # Neither the health endpoint nor a listener came up: no line of theirs.
            self.assertNotIn("health endpoint", srv.stderr_text())
            self.assertNotIn("KESTRO listening", srv.stderr_text())


    def test_limit_too_low_for_the_event_loops_is_a_log_line(self):
        # The standard streams and one event loop's 3 do not fit in 5.
        with k.Kestro([], preexec=low_limit_on_two_cpus(5)) as srv:
            self.assertEqual(srv.wait(timeout=10), 1)
            self.assertEqual(len(srv.lines), 1, srv.stderr_text())
            self.assertRegex(srv.lines[0], r'^time=\S+ level=ERROR msg="cannot build the runtime" '
                                           r'err="[^"]*Too many open files"$')


class OutOfDescriptorsTest(unittest.TestCase):
    def test_failing_accept_is_logged_once_and_served_when_descriptors_return(self):
        with IdleServer() as idle:
            idle.leave_free(0)
            with socket.create_connection(("127.0.0.1", idle.srv.port), timeout=5) as client:
                self.assertRegex(idle.srv.wait_for_line(SHORTAGE), r" count=1$")
                # Accept fails again every 100 ms; within 10 s none of that is logged.
                time.sleep(1.0)
                self.assertEqual(len(idle.shortage_lines()), 1, idle.srv.stderr_text())
                idle.restore()
                self.assertEqual(ssh_e2e.read_line(client), BANNER)

    def test_failing_socketpair_closes_the_connection_at_once(self):
        with IdleServer() as idle:
            idle.leave_free(1)  # enough for the accept, not for the socketpair
            s, first = connect(idle.srv.port)
            s.close()
            self.assertEqual(first, b"")
            self.assertRegex(idle.srv.wait_for_line(SHORTAGE), r" count=1$")
            idle.restore()
            s, first = connect(idle.srv.port)
            s.close()
            self.assertEqual(first, BANNER)


if __name__ == "__main__":
    unittest.main()
