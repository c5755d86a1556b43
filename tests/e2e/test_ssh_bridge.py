"""The libssh bridge under load, with a test session in place of the chat (the SSH test
server's -bridge-session): bulk output and input in order and complete, memory bounded for
slow readers and for sessions that do not read, keep-alives and the inactivity time-out."""

import unittest

import kestro_e2e
import ssh_e2e

# Far above what the bridge needs (about 12 MB here), far below what unbounded buffering of
# the transfers below would take.
MEMORY_LIMIT_KIB = 80 * 1024


class Bridge(ssh_e2e.BridgeTransfers, kestro_e2e.ServerTest):
    OUTPUT_BYTES = 40000000
    ECHO_BYTES = 30000000

    @classmethod
    def start_server(cls):
        return ssh_e2e.bridge_server(["-bridge-session"])

    def assert_memory_bounded(self):
        self.assertLess(ssh_e2e.peak_memory_kib(self.server.proc.pid), MEMORY_LIMIT_KIB)

    def after_bulk(self):
        self.assert_memory_bounded()

    def test_slow_reader_keeps_memory_bounded(self):
        status, out, err = self.shell("SSH guest@127.0.0.1 'big 60000000' | (sleep 3; wc -c)")
        self.assertEqual((status, out.strip()), (0, "60000000"), err)
        self.assert_memory_bounded()

    def test_bulk_input_arrives_whole(self):
        status, out, err = self.shell("head -c 50000000 /dev/zero | SSH guest@127.0.0.1 sink")
        self.assertEqual((status, out), (0, "got 50000000\n"), err)

    def test_session_that_does_not_read_holds_the_client_back(self):
        status, out, err = self.shell(
            "head -c 200000000 /dev/zero | SSH guest@127.0.0.1 slow-sink")
        self.assertEqual((status, out), (0, "got 200000000\n"), err)
        self.assert_memory_bounded()


class Timers(unittest.TestCase):
    def test_keepalives_do_not_count_as_activity(self):
        with ssh_e2e.bridge_server(["-keepalive-seconds", "1", "-inactivity-seconds", "3",
                                    "-bridge-session"]) as server:
            server.wait_ready()
            lines = ssh_e2e.probe(server.port, "none", "open", "pty", "listen", "2", "mark",
                                  "wait", "10", "since")
            self.assertEqual(lines[:3], ["auth none: success", "channel 1: open ok",
                                         "pty: success"])
            self.assertGreaterEqual(int(lines[3].split()[1]), 1, lines)  # keepalives: N
            self.assertEqual(lines[4], "connection: closed")
            self.assertLess(int(lines[5].split()[1]), 3000)


if __name__ == "__main__":
    unittest.main()
