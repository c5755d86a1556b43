"""The health endpoint of the real binary: the counts as JSON, 404 for anything else, and
a request that never ends closed unanswered after 5 seconds."""

import os
import re
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestro_e2e as k  # noqa: E402


def exchange(port, request, half_close=False, timeout=10):
    """Sends the request bytes and returns everything received until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                return b"".join(chunks)
            chunks.append(data)


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode(), body


class HealthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.health_port = k.free_port()
        cls.srv = k.Kestro(["-health-addr", "127.0.0.1:%d" % cls.health_port])
        try:
            cls.srv.wait_for_line(r'msg="health endpoint" addr=127\.0\.0\.1:%d$' % cls.health_port)
        except AssertionError:
            cls.srv.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_counts(self):
        raw = exchange(self.health_port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        head, body = split_response(raw)
        self.assertEqual(head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Content-Length: %d\r\nConnection: close" % len(body))
        self.assertRegex(body.decode(),
                         r'^\{"online":0,"private_rooms":0,"rooms":5,"status":"ok",'
                         r'"uptime_seconds":\d+,"version":"0\.12\.3"\}\n\Z')

    def test_query_string(self):
        head, _ = split_response(exchange(self.health_port, b"GET /healthz?v=1 HTTP/1.0\r\n\r\n"))
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)

    def test_half_close_is_answered(self):
        head, _ = split_response(exchange(self.health_port, b"GET /healthz HTTP/1.1\r\n",
                                          half_close=True))
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)

    def test_not_found(self):
        for req in (b"GET / HTTP/1.1\r\n\r\n", b"HEAD /healthz HTTP/1.1\r\n\r\n",
                    b"GET /healthz/ HTTP/1.1\r\n\r\n", b"get /healthz HTTP/1.1\r\n\r\n"):
            raw = exchange(self.health_port, req)
            self.assertEqual(raw, b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                                  b"Content-Length: 19\r\nConnection: close\r\n\r\n"
                                  b"404 page not found\n", req)

    def test_unfinished_request_times_out(self):
        with socket.create_connection(("127.0.0.1", self.health_port), timeout=10) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\n")
            start = time.monotonic()
            data = s.recv(65536)  # the server closes without a byte
            waited = time.monotonic() - start
        self.assertEqual(data, b"")
        self.assertGreater(waited, 4.5)
        self.assertLess(waited, 8)


class HealthBindFailureTest(unittest.TestCase):
    def test_failure_leaves_server_running(self):
        with k.busy_port() as port:
            with k.Kestro(["-health-addr", "127.0.0.1:%d" % port]) as srv:
                srv.wait_for_line(r'level=ERROR msg="health endpoint failed" err=')
                srv.wait_ready()
                self.assertIsNone(srv.proc.poll())


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class HealthOutOfDescriptorsTest(unittest.TestCase):
    def test_no_busy_loop_when_descriptors_run_out(self):
        port = k.free_port()
        with k.Kestro(["-health-addr", "127.0.0.1:%d" % port]) as srv:
            srv.wait_for_line(r'msg="health endpoint" addr=')
            pid = srv.proc.pid
            in_use = len(os.listdir("/proc/%d/fd" % pid))
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 4, in_use + 4))
            # Silent clients keep their descriptors for 5 s; the rest wait in the backlog.
            clients = [socket.create_connection(("127.0.0.1", port), timeout=5)
                       for _ in range(12)]
            try:
                # Once every descriptor is taken, each accept fails at once.
                deadline = time.monotonic() + 5
                while len(os.listdir("/proc/%d/fd" % pid)) < in_use + 4:
                    self.assertLess(time.monotonic(), deadline, "descriptors never ran out")
                    time.sleep(0.01)
                before = cpu_ticks(pid)
                time.sleep(1.0)
                used = cpu_ticks(pid) - before
                # A retry loop without a pause burns a whole core (about 100 ticks a second).
                self.assertLess(used, 30)
                self.assertIsNone(srv.proc.poll())
            finally:
                for c in clients:
                    c.close()


if __name__ == "__main__":
    unittest.main()
