"""Hostile input on the SSH port: garbage, byte floods, absurd user names. Each ends its own
connection or is refused; other connections carry on and nothing is logged."""

import os
import subprocess
import tempfile
import threading
import unittest

import kestro_e2e
import ssh_e2e


class BadInput(kestro_e2e.ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lines_at_start = len(cls.server.stderr_text().splitlines())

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


# OpenSSH and libssh cannot send a NUL in a user name; paramiko (Debian's python3-paramiko,
# for the system's Python) can.
NUL_NAMES = r"""
import socket, sys, paramiko
port = int(sys.argv[1])
for name in ("admin\0x", "gu\0est"):
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=10))
    t.start_client(timeout=10)
    try:
        t.auth_none(name)
        ch = t.open_session(timeout=10)
        print("%r: success" % name)
    except paramiko.BadAuthenticationType as e:
        print("%r: refused %s" % (name, ",".join(e.allowed_types)))
    t.close()
"""


class NulInUserName(unittest.TestCase):
    def test_nul_in_user_name(self):
        if subprocess.run(["/usr/bin/python3", "-c", "import paramiko"],
                          capture_output=True).returncode != 0:
            self.skipTest("python3-paramiko is not installed")
        keys = tempfile.mkdtemp(prefix="kestro-keys-")
        _, pub = ssh_e2e.make_key(keys, "admin")
        path = os.path.join(keys, "admin_keys")
        with open(path, "w") as f:
            f.write(pub + "\n")
        with kestro_e2e.Kestro(args=["-admin-keys", path]) as server:
            server.wait_ready()
            server.wait_for_line("loaded admin keys")
            lines_before = len(server.stderr_text().splitlines())
            p = subprocess.run(["/usr/bin/python3", "-c", NUL_NAMES, str(server.port)],
                               capture_output=True, timeout=60)
            out = p.stdout.decode().splitlines()
            # The name ends at the NUL: "admin\0x" is the administrator's name and needs
            # the key; "gu\0est" is an ordinary name.
            self.assertEqual(out, ["'admin\\x00x': refused publickey",
                                   "'gu\\x00est': success"], p.stderr.decode())
            self.assertEqual(ssh_e2e.probe(server.port, "none", "open"),
                             ["auth none: success", "channel 1: open ok"])
            self.assertEqual(len(server.stderr_text().splitlines()), lines_before)


if __name__ == "__main__":
    unittest.main()
