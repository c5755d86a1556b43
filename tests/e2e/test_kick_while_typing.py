"""Kicks that land while the user is typing, through the real server: an administrator
kicks a user whose client sends a line every few milliseconds, round after round, in each
front end. A line the front end has read when the kick lands must not turn the kick into
the user's own quit: every round ends with the kick's farewell, never the goodbye."""

import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402
import ssh_e2e  # noqa: E402

FAREWELL = "被管理员踢出 · kicked by admin"
BYE = "再见！Bye!"
ROUNDS = 50
TYPING_GAP = 0.002  # seconds between two typed lines


def type_lines(user, line_end):
    """Sends numbered lines until the client is gone (its exit or a broken pipe)."""
    n = 0
    while user.proc.poll() is None:
        n += 1
        try:
            user.send("t%d%s" % (n, line_end))
        except OSError:
            return
        time.sleep(TYPING_GAP)


class KickWhileTyping(kestro_e2e.ServerTest):
    @classmethod
    def start_server(cls):
        cls.dir = tempfile.mkdtemp(prefix="kestro-kick-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.key, pub = ssh_e2e.make_key(cls.dir, "admin_key")
        keys = os.path.join(cls.dir, "admin_keys")
        with open(keys, "w") as f:
            f.write(pub + "\n")
        # Every round is a new connection from 127.0.0.1.
        return kestro_e2e.Kestro(["-admin-keys", keys, "-conn-per-min", "1000",
                                  "-max-per-ip", "5"])

    def setUp(self):
        self.admin = chat_client.ChatUser(self.server.port, user="admin", identity=self.key)
        self.addCleanup(self.admin.close)
        self.admin.wait_for(r"Now in #general")

    def rounds(self, line_end, **client):
        """ROUNDS kicks of a typing user; the output of each round's client, in order."""
        outputs = []
        for _ in range(ROUNDS):
            mark = len(self.admin.text())
            user = chat_client.ChatUser(self.server.port, **client)
            typist = threading.Thread(target=type_lines, args=(user, line_end), daemon=True)
            try:
                nick = self.admin.wait_for(r"-- (anonymous_\d+) 进入了房间 · joined",
                                           since=mark).group(1)
                typist.start()
                # Its lines reach the hub before the kick.
                self.admin.wait_for(r"<%s> t\d+" % nick, since=mark)
                self.admin.send("/kick %s\n" % nick)
                self.assertEqual(user.wait(), 0)
            finally:
                user.close()
                if typist.ident is not None:
                    typist.join(timeout=5)
            outputs.append(user.text())
        return outputs

    def check_screens(self, outputs):
        for k, out in enumerate(outputs):
            ending = "round %d ends %r" % (k, out[-200:])
            self.assertIn("已断开 Disconnected: " + FAREWELL, out, ending)
            self.assertNotIn(BYE, out, ending)

    def test_plain_mode(self):
        self.check_screens(self.rounds("\n", user="guest"))

    def test_full_screen(self):
        self.check_screens(self.rounds("\r", user="guest", pty=True, term="xterm-256color"))

    def test_bot_mode(self):
        for k, out in enumerate(self.rounds("\n", user="bot")):
            records = [json.loads(line) for line in out.splitlines() if line.strip()]
            types = [r["type"] for r in records]
            ending = "round %d ends %r" % (k, types[-5:])
            self.assertEqual(records[-1], {"type": "disconnect", "time": records[-1]["time"],
                                           "text": FAREWELL}, ending)
            self.assertNotIn("bye", types, ending)


if __name__ == "__main__":
    unittest.main()
