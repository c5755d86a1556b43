"""Administrator sessions through the real server: the log line at session start, a /ban
that survives a restart through the ban file, is saved by the stop on SIGHUP, and is
reported void when the ban file comes back without its ban.key."""

import hashlib
import hmac
import json
import os
import shutil
import signal
import sys
import tempfile
import unittest
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402
import ssh_e2e  # noqa: E402


class AdminSession(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestro-admin-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.key, pub = ssh_e2e.make_key(self.dir, "admin_key")
        self.admin_keys = os.path.join(self.dir, "admin_keys")
        with open(self.admin_keys, "w") as f:
            f.write(pub + "\n")

    def server(self, *args):
        s = kestro_e2e.Kestro(["-admin-keys", self.admin_keys] + list(args))
        self.addCleanup(s.close)
        s.wait_ready()
        return s

    def user(self, server, **kw):
        u = chat_client.ChatUser(server.port, **kw)
        self.addCleanup(u.close)
        return u

    def test_admin_session_is_logged(self):
        server = self.server()
        admin = self.user(server, user="admin", identity=self.key)
        admin.nick()
        server.wait_for_line(r'level=INFO msg="admin session started"$')
        admin.send("/quit\n")
        self.assertEqual(admin.wait(), 0)

    def test_ordinary_session_is_not_logged_as_admin(self):
        server = self.server()
        u = self.user(server, user="guest")
        u.nick()
        u.send("/quit\n")
        self.assertEqual(u.wait(), 0)
        self.assertNotIn("admin session started", server.stderr_text())

    def ban_a_guest(self, server):
        """An administrator session that has banned a guest (127.0.0.1, as everyone here);
        returns it, still connected, and the time just before the ban."""
        admin = self.user(server, user="admin", identity=self.key)
        admin.wait_for(r"Now in #general")
        guest = self.user(server, user="guest")
        nick = guest.nick()
        admin.wait_for(r"-- %s 进入了房间 · joined\n" % nick)

        admin.send("/ban %s\n" % nick)
        before = datetime.now(timezone.utc)
        guest.wait_for("已断开 Disconnected: 被封禁 60 分钟 · banned for 60 min\n")
        self.assertEqual(guest.wait(), 0)
        admin.wait_for(r"Banned %s's address for 60 min\." % nick)
        return admin, before

    def assert_saved_ban(self, ban_file, before):
        """The ban file holds one ban, 127.0.0.1's, ending 60 min after `before`."""
        with open(os.path.join(os.path.dirname(ban_file), "ban.key"), "rb") as f:
            ban_key = f.read()
        addr_key = hmac.new(ban_key, bytes([127, 0, 0, 1]), hashlib.sha256).hexdigest()[:24]
        with open(ban_file) as f:
            text = f.read()
        record = json.loads(text)
        self.assertEqual(record["version"], 1)
        self.assertEqual(list(record["bans"]), [addr_key], text)
        end = datetime.fromisoformat(record["bans"][addr_key].replace("Z", "+00:00"))
        self.assertLess(abs(end - (before + timedelta(minutes=60))), timedelta(seconds=30), text)

    def test_ban_survives_a_restart(self):
        ban_file = os.path.join(self.dir, "state", "bans.json")
        server = self.server("-ban-file", ban_file)
        server.wait_for_line(r'msg="ban persistence enabled" loaded=0$')
        admin, before = self.ban_a_guest(server)
        # The administrator shares the address and stays.
        admin.send("/quit\n")
        self.assertEqual(admin.wait(), 0)

        server.send_signal(signal.SIGINT)
        self.assertEqual(server.wait(), 0)
        self.assertRegex(server.lines[-1], r"level=INFO msg=stopped$")
        self.assert_saved_ban(ban_file, before)

        again = self.server("-ban-file", ban_file)
        again.wait_for_line(r'msg="ban persistence enabled" loaded=1$')
        # The address is still banned for ordinary users.
        status, out, err = chat_client.run_command(again.port, "guest", None)
        self.assertEqual(status, 1, err)
        self.assertEqual(out.decode("utf-8"),
                         "抱歉：这个地址暂时被封禁了 · Sorry: this address is temporarily banned\n")

    def test_ban_just_before_sighup_is_saved(self):
        # A closed terminal sends SIGHUP: the same orderly stop as SIGINT, last save included.
        ban_file = os.path.join(self.dir, "state", "bans.json")
        server = self.server("-ban-file", ban_file)
        admin, before = self.ban_a_guest(server)
        server.send_signal(signal.SIGHUP)
        admin.wait_for("已断开 Disconnected: 服务器重启 · "
                       "Server is restarting — please reconnect in a moment.\n")
        self.assertEqual(admin.wait(), 0)
        self.assertEqual(server.wait(), 0)
        self.assertRegex(server.lines[-1], r"level=INFO msg=stopped$")
        self.assert_saved_ban(ban_file, before)

    def test_ban_file_back_without_its_key_is_warned_of(self):
        ban_file = os.path.join(self.dir, "state", "bans.json")
        server = self.server("-ban-file", ban_file)
        admin, _ = self.ban_a_guest(server)
        admin.send("/quit\n")
        self.assertEqual(admin.wait(), 0)
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(), 0)

        # Restored from a backup without ban.key: the ban is void, and the log says so.
        os.remove(os.path.join(self.dir, "state", "ban.key"))
        again = self.server("-ban-file", ban_file)
        again.wait_for_line(r'msg="ban persistence enabled" loaded=1$')
        again.wait_for_line(r'^time=\S+ level=WARN msg="ban key created while the ban file held '
                            r'running bans: they cannot match any address" bans=1$')
        status, out, err = chat_client.run_command(again.port, "guest", None)
        self.assertIn("Welcome, anonymous_", out.decode("utf-8"), err)
        self.assertNotIn("temporarily banned", out.decode("utf-8"))


if __name__ == "__main__":
    unittest.main()
