"""The full-screen interface through a real terminal: OpenSSH `ssh` inside tmux (a private
tmux server per test), the screen read back with capture-pane."""

import os
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402


class Tmux:
    """One tmux server on its own socket, running one ssh client in a 100x30 window."""

    def __init__(self, argv, cols=100, rows=30):
        self.socket = "kestro-e2e-%d-%d" % (os.getpid(), time.monotonic_ns())
        self.status_file = os.path.join(tempfile.mkdtemp(prefix="kestro-tmux-"), "rc")
        # The shell records ssh's exit status, then stays so that the last screen can be read.
        cmd = "%s; echo $? > %s; sleep 60" % (shlex.join(argv), shlex.quote(self.status_file))
        self._tmux("new-session", "-d", "-s", "t", "-x", str(cols), "-y", str(rows),
                   "env TERM=xterm-256color sh -c %s" % shlex.quote(cmd))

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                              capture_output=True, text=True, timeout=10, check=True).stdout

    def screen(self):
        return self._tmux("capture-pane", "-p", "-t", "t")

    def keys(self, *keys):
        self._tmux("send-keys", "-t", "t", *keys)

    def wait_screen(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen()
            if text in s:
                return s
            if time.monotonic() > deadline:
                raise AssertionError("%r not on screen:\n%s" % (text, s))
            time.sleep(0.05)

    def exit_status(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.status_file) as f:
                    return int(f.read().strip())
            except (FileNotFoundError, ValueError):
                time.sleep(0.05)
        raise AssertionError("ssh did not end")

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=10)


class FullScreen(unittest.TestCase):
    def test_chat_in_the_full_screen_interface(self):
        with kestro_e2e.Kestro() as server:
            server.wait_ready()
            term = Tmux(chat_client.ssh_argv(server.port, "guest", extra=["-tt"]))
            other = chat_client.ChatUser(server.port, user="guest")
            try:
                screen = term.wait_screen("房间 ROOMS")
                self.assertIn("KESTRO", screen.splitlines()[0])
                self.assertIn("● 已连接 CONNECTED", screen)
                other.wait_for(r"Now in #general")
                other.send(b"hello from plain\n")
                term.wait_screen("hello from plain")
                term.keys("hello from the full screen", "Enter")
                other.wait_for(r"hello from the full screen")
                term.keys("/quit", "Enter")
                self.assertEqual(term.exit_status(), 0)
                # Back on the normal screen, the goodbye line stays.
                self.assertIn("再见！Bye!", term.screen())
            finally:
                term.close()
                other.close()


if __name__ == "__main__":
    unittest.main()
