"""TCP admission: at most 8 open connections per address (the default); the ninth is closed
at once without a byte, and a place freed by a closed connection can be taken again."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestro_e2e  # noqa: E402
import ssh_e2e  # noqa: E402


class TcpAdmission(unittest.TestCase):
    def test_ninth_connection_of_one_address_is_closed(self):
        with kestro_e2e.Kestro() as server:
            server.wait_ready()
            held = [ssh_e2e.connect(server.port) for _ in range(8)]
            try:
                for s in held:
                    self.assertEqual(ssh_e2e.read_line(s), b"SSH-2.0-KESTRO\r\n")
                ninth = ssh_e2e.connect(server.port)
                ninth.settimeout(5)
                try:
                    self.assertEqual(ninth.recv(64), b"")  # closed, not a byte sent
                except ConnectionResetError:
                    pass
                finally:
                    ninth.close()
                held.pop().close()
                # The freed place is given back when the server sees the close.
                for _ in range(100):
                    again = ssh_e2e.connect(server.port)
                    line = ssh_e2e.read_line(again)
                    again.close()
                    if line:
                        break
                    time.sleep(0.05)
                self.assertEqual(line, b"SSH-2.0-KESTRO\r\n")
            finally:
                for s in held:
                    s.close()


if __name__ == "__main__":
    unittest.main()
