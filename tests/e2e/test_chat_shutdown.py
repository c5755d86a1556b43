"""An interrupt with users connected: every user gets the restart farewell and is
disconnected; the server logs "stopped" and exits 0. The restart notice, queued just
before the farewell, is shown once and before it."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402

NOTICE_ZH = "服务器正在重启，请稍后重新连接。"
RESTART_EN = "Server is restarting — please reconnect in a moment."
FAREWELL = "已断开 Disconnected: 服务器重启 · " + RESTART_EN


class Shutdown(unittest.TestCase):
    def test_interrupt_tells_every_user(self):
        with kestro_e2e.Kestro() as server:
            server.wait_ready()
            raw = chat_client.ChatUser(server.port, user="guest")
            dumb = chat_client.ChatUser(server.port, user="guest", pty=True, term="dumb")
            try:
                for u in (raw, dumb):
                    u.wait_for(r"Now in #general")
                server.send_signal(signal.SIGINT)
                raw.wait_for(FAREWELL + "\n$")
                dumb.wait_for(FAREWELL + "\r\n$")
                for u in (raw, dumb):
                    self.assertEqual(u.wait(), 0)
                    text = u.text()
                    self.assertEqual(text.count(FAREWELL), 1, text)
                    self.assertEqual(text.count(NOTICE_ZH), 1, text)
                    after = text.split(NOTICE_ZH, 1)[1]
                    self.assertIn(RESTART_EN, after.split(FAREWELL)[0], text)
                self.assertEqual(server.wait(), 0)
                self.assertRegex(server.lines[-1], r"level=INFO msg=stopped$")
            finally:
                raw.close()
                dumb.close()


if __name__ == "__main__":
    unittest.main()
