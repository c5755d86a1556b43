"""The connection time limits, seen from the client: 30 s for the identification line, then
30 s for a session channel; a session channel opened in time keeps the connection. Slow:
the four cases run side by side, about 50 s in all. Also the keep-alive every 30 s."""

import threading
import time
import unittest

import kestro_e2e
import ssh_e2e


class TimeLimits(unittest.TestCase):
    def test_time_limits(self):
        with kestro_e2e.Kestro() as server:
            server.wait_ready()
            port = server.port
            results = {}

            def silent_client():
                with ssh_e2e.connect(port) as s:
                    results["ident"] = ssh_e2e.read_line(s)
                    results["silent"] = ssh_e2e.seconds_until_closed(s, 45)

            def late_identification():
                with ssh_e2e.connect(port) as s:
                    start = time.monotonic()
                    ssh_e2e.read_line(s)
                    time.sleep(20)
                    s.sendall(b"SSH-2.0-late\r\n")
                    closed = ssh_e2e.seconds_until_closed(s, 60 - (time.monotonic() - start))
                    results["late"] = None if closed is None else time.monotonic() - start

            def no_channel():
                results["no_channel"] = ssh_e2e.probe(port, "none", "mark", "wait", "45",
                                                      "since")

            def with_channel():
                results["with_channel"] = ssh_e2e.probe(port, "none", "open", "listen", "40",
                                                        "wait", "1")

            threads = [threading.Thread(target=f) for f in
                       (silent_client, late_identification, no_channel, with_channel)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(90)

            self.assertEqual(results["ident"], b"SSH-2.0-KESTRO\r\n")
            # No identification: dropped 30 s after the accept.
            self.assertIsNotNone(results["silent"])
            self.assertGreater(results["silent"], 27)
            self.assertLess(results["silent"], 40)
            # Identification after 20 s: then 30 s more for a session channel.
            self.assertIsNotNone(results["late"])
            self.assertGreater(results["late"], 47)
            self.assertLess(results["late"], 60)
            # Logged in, but no channel: dropped 30 s after the identification.
            lines = results["no_channel"]
            self.assertEqual(lines[:2], ["auth none: success", "connection: closed"], lines)
            self.assertLess(int(lines[2].split()[1]), 35000)
            # A channel in time: no further limit; a keep-alive every 30 s meanwhile.
            self.assertEqual(results["with_channel"],
                             ["auth none: success", "channel 1: open ok", "keepalives: 1",
                              "connection: open"])
            # None of this is logged.
            self.assertNotRegex(server.stderr_text(), r"level=(WARN|ERROR)")


if __name__ == "__main__":
    unittest.main()
