"""Admission refusals seen by a real OpenSSH client: connecting too fast from one address."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402

TOO_FAST = "抱歉：连接太频繁，请等一分钟 · Sorry: connecting too fast, wait a minute"


class ConnectingTooFast(unittest.TestCase):
    def test_sixth_session_within_a_minute_is_refused(self):
        with kestro_e2e.Kestro(["-conn-per-min", "5"]) as server:
            server.wait_ready()
            for i in range(5):
                # No input: each session is admitted, then ends at end of input.
                with chat_client.ChatUser(server.port) as u:
                    u.nick()
                    u.proc.stdin.close()
                    self.assertEqual(u.wait(), 0, "session %d" % (i + 1))
            status, out, err = chat_client.run_command(server.port, "guest", None)
            self.assertEqual(status, 1, err)
            self.assertEqual(out.decode("utf-8"), TOO_FAST + "\n")
            # With a pty the refusal ends in CR LF.
            with chat_client.ChatUser(server.port, pty=True, term="xterm") as u:
                self.assertEqual(u.wait(), 1)
                self.assertEqual(u.text(), TOO_FAST + "\r\n")


if __name__ == "__main__":
    unittest.main()
