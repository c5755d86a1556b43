"""Start-up and shutdown of the real binary: version, usage, option and configuration
errors, a busy port, the descriptor limit, and the orderly stop on SIGINT, SIGTERM and
SIGHUP."""

import os
import resource
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e as k  # noqa: E402
import ssh_e2e  # noqa: E402

BANNER = ("KESTRO — 匿名 SSH 聊天室 · anonymous SSH chat room\n\n"
          "用法 · Usage: kestro [选项 · options]\n"
          "环境变量 · Environment: KESTRO_ADDR, KESTRO_ROOMS, … (旧名 · legacy JEX_*)\n\n")


class OptionTest(unittest.TestCase):
    def test_version(self):
        status, out, err = k.run_once(["-version"])
        self.assertEqual(status, 0)
        self.assertEqual(out, "kestro 0.12.3\n")
        self.assertEqual(err, "")

    def test_help(self):
        for arg in ("-h", "--help", "-help=x"):
            status, out, err = k.run_once([arg])
            self.assertEqual(status, 0, arg)
            self.assertEqual(out, "")
            self.assertTrue(err.startswith(BANNER + "  -addr string\n"), err)
            self.assertTrue(err.endswith("  -version\n    \t显示版本号后退出 · print version and exit\n"))

    def test_bad_option(self):
        status, out, err = k.run_once(["-history", "10", "-nosuch"])
        self.assertEqual(status, 2)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("flag provided but not defined: -nosuch\n" + BANNER), err)
        self.assertIn("messages kept per room (default 10)\n", err)

    def test_missing_argument(self):
        status, _, err = k.run_once(["-history"])
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith("flag needs an argument: -history\n" + BANNER), err)

    def test_environment_default_shows_in_usage(self):
        status, _, err = k.run_once(["-h"], env={"KESTRO_ADDR": "", "JEX_ADDR": ":3000"})
        self.assertEqual(status, 0)
        self.assertIn('listen address (default ":3000")\n', err)

    def test_bad_rooms(self):
        status, out, err = k.run_once(["-rooms", "general,,tech"])
        self.assertEqual(status, 2)
        self.assertEqual(out, "")
        self.assertRegex(err, r'^time=\S+ level=ERROR msg="bad -rooms" '
                              r'err="invalid room name \\"\\""\n$')

    def test_unreadable_motd(self):
        with tempfile.TemporaryDirectory() as d:
            status, _, err = k.run_once(["-motd", os.path.join(d, "missing.txt")])
            self.assertEqual(status, 2)
            self.assertRegex(err, r'level=ERROR msg="cannot read -motd" err=')
            bad = os.path.join(d, "bad.txt")
            with open(bad, "wb") as f:
                f.write(b"hello\xff\n")
            status, _, err = k.run_once(["-motd", bad])
            self.assertEqual(status, 2)
            self.assertIn('msg="cannot read -motd"', err)


class ListenerTest(unittest.TestCase):
    def test_second_listener_on_busy_port(self):
        with k.busy_port() as busy_port:
            alt_free = k.free_port()
            with k.Kestro(["-alt-addr", "127.0.0.1:%d, 127.0.0.1:%d" % (alt_free, busy_port)]) as srv:
                self.assertEqual(srv.wait(timeout=10), 1)
                lines = srv.lines
                text = "\n".join(lines)
                listening = [i for i, l in enumerate(lines) if 'msg="KESTRO listening"' in l]
                alt = [i for i, l in enumerate(lines)
                       if 'msg="alternate listener" addr=127.0.0.1:%d' % alt_free in l]
                fail = [i for i, l in enumerate(lines)
                        if 'level=ERROR msg="server error" err="alternate listener 127.0.0.1:%d: '
                        % busy_port in l]
                self.assertTrue(listening and alt and fail, text)
                self.assertLess(listening[0], alt[0])
                self.assertLess(alt[0], fail[0])
                self.assertIn("addr=127.0.0.1:%d version=0.12.3" % srv.port, lines[listening[0]])

    def test_bad_port(self):
        with k.Kestro(["-addr", ":65536"], defaults=False) as srv:
            self.assertEqual(srv.wait(timeout=10), 1)
            srv.wait_for_line(r'msg="server error" err="listen :65536: bad port"')


class DescriptorLimitTest(unittest.TestCase):
    def test_soft_limit_is_raised_to_hard(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # The server inherits the low soft limit; this process gets its own back at once.
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
        try:
            srv = k.Kestro()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        with srv:
            srv.wait_ready()
            self.assertEqual(resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE), (hard, hard))


class ShutdownTest(unittest.TestCase):
    def stop_with(self, signo):
        with k.Kestro() as srv:
            srv.wait_ready()
            start = time.monotonic()
            srv.send_signal(signo)
            self.assertEqual(srv.wait(timeout=10), 0)
            self.assertLess(time.monotonic() - start, 3.0)
            self.assertRegex(srv.lines[-1], r"^time=\S+ level=INFO msg=stopped$")

    def test_sigint(self):
        self.stop_with(signal.SIGINT)

    def test_sigterm(self):
        self.stop_with(signal.SIGTERM)

    def test_sighup(self):
        self.stop_with(signal.SIGHUP)

    def test_sighup_stays_ignored_under_nohup(self):
        def nohup():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
        with k.Kestro(preexec=nohup) as srv:
            srv.wait_ready()
            srv.send_signal(signal.SIGHUP)
            # A whole login after the hang-up: the hub still admits sessions.
            user = chat_client.ChatUser(srv.port)
            try:
                user.nick()
                srv.send_signal(signal.SIGINT)
                user.wait_for("服务器重启")
                self.assertEqual(user.wait(), 0)
            finally:
                user.close()
            self.assertEqual(srv.wait(timeout=10), 0)
            self.assertEqual(srv.stderr_text().count("msg=stopped"), 1)

    def test_drain_waits_at_most_five_seconds_for_open_connections(self):
        with k.Kestro() as srv:
            srv.wait_ready()
            # A connection that never speaks SSH stays open past the drain.
            with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as conn:
                # Its identification line shows that the server has admitted it.
                self.assertEqual(ssh_e2e.read_line(conn), b"SSH-2.0-KESTRO\r\n")
                start = time.monotonic()
                srv.send_signal(signal.SIGINT)
                self.assertEqual(srv.wait(timeout=15), 0)
                waited = time.monotonic() - start
            self.assertGreater(waited, 4.5)
            self.assertLess(waited, 8)
            self.assertRegex(srv.lines[-1], r"level=INFO msg=stopped$")

    def test_stop_waits_for_the_ban_saver(self):
        with k.Kestro(["-ban-file", "bans"]) as srv:
            srv.wait_ready()
            srv.wait_for_line(r'msg="ban persistence enabled" loaded=0$')
            start = time.monotonic()
            srv.send_signal(signal.SIGINT)
            self.assertEqual(srv.wait(timeout=10), 0)
            self.assertLess(time.monotonic() - start, 3.0)
            self.assertRegex(srv.lines[-1], r"level=INFO msg=stopped$")

if __name__ == "__main__":
    unittest.main()
