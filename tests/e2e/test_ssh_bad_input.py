"""Hostile input on the SSH port: garbage, byte floods, absurd user names. Each ends its own
connection or is refused; other connections carry on and nothing is logged."""

import os
import threading
import unittest

import kestro_e2e
import ssh_e2e


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = kestro_e2e.Kestro()
        cls.server.wait_ready()
        cls.lines_at_start = len(cls.server.stderr_text().splitlines())

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def assert_server_fine(self):
        self.assertEqual(ssh_e2e.probe(self.server.port, "none", "open"),
                         ["auth none: success", "channel 1: open ok"])
        self.assertIsNone(self.server.proc.poll())
        self.assertEqual(len(self.server.stderr_text().splitlines()), self.lines_at_start,
                         self.server.stderr_text())

    def send_and_wait_close(self, payload, limit=15):
        with ssh_e2e.connect(self.server.port) as s:
            ssh_e2e.read_line(s)
            try:
                s.sendall(payload)
            except OSError:
                pass  # the server may close while we still write
            return ssh_e2e.seconds_until_closed(s, limit)

    def test_garbage_instead_of_identification(self):
        self.assertIsNotNone(self.send_and_wait_close(b"\x00\xff garbage \x1b[2J\r\n" * 50))
        self.assert_server_fine()

    def test_endless_identification_line(self):
        self.assertIsNotNone(self.send_and_wait_close(b"SSH-2.0-" + b"A" * 1000000))
        self.assert_server_fine()

    def test_flood_after_identification(self):
        self.assertIsNotNone(self.send_and_wait_close(b"SSH-2.0-flood\r\n" +
                                                      os.urandom(4 << 20)))
        self.assert_server_fine()

    def test_other_sessions_carry_on_during_floods(self):
        result = {}

        def bystander():
            result["lines"] = ssh_e2e.probe(self.server.port, "none", "open", "wait", "6")

        t = threading.Thread(target=bystander)
        t.start()
        for _ in range(3):
            self.send_and_wait_close(b"SSH-2.0-flood\r\n" + os.urandom(1 << 20))
        t.join(60)
        self.assertEqual(result["lines"],
                         ["auth none: success", "channel 1: open ok", "connection: open"])
        self.assert_server_fine()

    def test_user_name_of_2000_bytes(self):
        for c in ("a", "\xff"):
            with self.subTest(char=c):
                lines = ssh_e2e.probe(self.server.port, "none", "open", user_repeat=(c, 2000))
                self.assertIn(lines[0], ("auth none: success", "auth none: denied"), lines)
        self.assert_server_fine()


if __name__ == "__main__":
    unittest.main()
