"""SSH session channels against the real server: one session channel per connection, the
answers to channel requests, and a command refused with exit status 1."""

import unittest

import kestro_e2e
import ssh_e2e


class Channels(kestro_e2e.ServerTest):
    def probe(self, *steps, user="guest"):
        return ssh_e2e.probe(self.server.port, *steps, user=user)

    def test_second_session_channel_refused_with_code_1(self):
        self.assertEqual(self.probe("none", "open", "open", "open"),
                         ["auth none: success", "channel 1: open ok",
                          "channel 2: open failed code=1", "channel 3: open failed code=1"])

    def test_second_channel_refused_after_the_first_closed(self):
        lines = self.probe("none", "open", "exec", "ls", "read", "wait", "2", "open")
        self.assertEqual(lines[:3], ["auth none: success", "channel 1: open ok",
                                     "exec: success"])
        # The client may keep the connection after its channel has closed.
        self.assertEqual(lines[-3:], ["exit-status: 1", "connection: open",
                                      "channel 2: open failed code=1"])

    def test_request_answers(self):
        self.assertEqual(self.probe("none", "open", "env", "x11", "pty", "env", "shell"),
                         ["auth none: success", "channel 1: open ok", "env: failure",
                          "x11: failure", "pty: success", "env: failure", "shell: success"])

    def test_exec_and_subsystem_get_success(self):
        self.assertEqual(self.probe("none", "open", "exec", "uptime"),
                         ["auth none: success", "channel 1: open ok", "exec: success"])
        self.assertEqual(self.probe("none", "open", "subsystem", "sftp"),
                         ["auth none: success", "channel 1: open ok", "subsystem: success"])

    def test_no_channel_before_authentication(self):
        lines = self.probe("open", "none", "open")
        self.assertTrue(lines[0].startswith("channel 1: open failed"), lines)
        self.assertEqual(lines[1:], ["auth none: success", "channel 2: open ok"])

    def test_openssh_command_is_refused_with_status_1(self):
        status, out, err = ssh_e2e.ssh(self.server.port, "guest", command=["ls", "/"])
        self.assertEqual(status, 1, err)
        self.assertTrue(out.endswith("\n"), out)


if __name__ == "__main__":
    unittest.main()
