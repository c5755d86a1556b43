"""TCP admission: at most 8 open connections per address (the default); the ninth is closed
at once without a byte, and a place freed by a closed connection can be taken again."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestro_e2e  # noqa: E402
import ssh_e2e  # noqa: E402


def admitted(port, limit=5):
    """A connection the server admitted (it sent its identification). Earlier connections,
    such as the readiness probe's, give their place back only once the server has seen them
    close, so a refusal is retried for a little while."""
    deadline = time.monotonic() + limit
    while True:
        s = ssh_e2e.connect(port)
        if ssh_e2e.read_line(s) == b"SSH-2.0-KESTRO\r\n":
            return s
        s.close()
        if time.monotonic() > deadline:
            raise AssertionError("connection not admitted")
        time.sleep(0.05)


class TcpAdmission(unittest.TestCase):
    def test_ninth_connection_of_one_address_is_closed(self):
        with kestro_e2e.Kestro() as server:
            server.wait_ready()
            held = []
            try:
                for _ in range(8):
                    held.append(admitted(server.port))
                ninth = ssh_e2e.connect(server.port)
                ninth.settimeout(5)
                try:
                    self.assertEqual(ninth.recv(64), b"")  # closed, not a byte sent
                except ConnectionResetError:
                    pass
                finally:
                    ninth.close()
                held.pop().close()
                held.append(admitted(server.port))  # the freed place is given back
            finally:
                for s in held:
                    s.close()


if __name__ == "__main__":
    unittest.main()
