"""Chat sessions through the real server and OpenSSH: two users without a pty see each
other, a dumb terminal gets the prompt and echo, /quit says goodbye, and commands are
refused."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402

COMMAND_REFUSAL = ("这里只有聊天室，请不带命令连接 · This server only offers the chat room. "
                   "Connect without a command:  ssh -p 2222 guest@<host>\n")
PLAIN_BANNER = "KESTRO（纯文本模式 plain mode）· /help 帮助 help · /quit 退出 quit"


class ChatSession(kestro_e2e.ServerTest):
    def user(self, **kw):
        u = chat_client.ChatUser(self.server.port, **kw)
        self.addCleanup(u.close)
        return u

    def test_two_users_without_pty_see_each_other(self):
        a = self.user(user="alice")
        nick_a = a.nick()
        a.wait_for(r"Now in #general")
        b = self.user(user="bob")
        nick_b = b.nick()
        b.wait_for(r"Now in #general")
        a.wait_for(r"-- %s 进入了房间 · joined\n" % nick_b)

        a.send("hello from a\n")
        b.wait_for(r"<%s> hello from a\n" % nick_a)
        b.send("hi from b\n")
        a.wait_for(r"<%s> hi from b\n" % nick_b)

        # Raw mode: no prompt and no echo of typed characters, just lines.
        self.assertTrue(a.text().startswith(PLAIN_BANNER + "\n"), a.text())
        self.assertNotIn("> ", a.text().split("\n")[0])

        b.send("/quit\n")
        b.wait_for("再见！Bye!\n")
        self.assertEqual(b.wait(), 0)
        a.wait_for(r"-- %s 离开了 · left\n" % nick_b)
        a.send("/quit\n")
        self.assertEqual(a.wait(), 0)
        self.assertTrue(a.text().endswith("再见！Bye!\n"), a.text())

    def test_dumb_terminal_gets_prompt_and_echo(self):
        u = self.user(pty=True, term="dumb")
        u.wait_for(r"^" + PLAIN_BANNER + r"\r\n> ")
        u.wait_for(r"Now in #general")
        u.wait_for(r"\r\n> $")
        u.send("abc")
        u.wait_for(r"\r\n> abc$")
        u.send("\x7f")  # backspace erases the echoed c
        u.wait_for(r"> abc\x08 \x08$")
        u.send("\r")
        u.wait_for(r"<anonymous_\d+> ab\r\n> $")
        u.send("/quit\r")
        self.assertEqual(u.wait(), 0)
        # The line ending after the typed line, then the goodbye on its own line.
        self.assertRegex(u.text(), r"> /quit\r\n\r *\r再见！Bye!\r\n$")

    def test_end_of_input_ends_the_session(self):
        u = self.user()
        u.wait_for(r"Now in #general")
        u.proc.stdin.close()
        self.assertEqual(u.wait(), 0)

    def test_command_is_refused(self):
        status, out, err = chat_client.run_command(self.server.port, "guest", "ls")
        self.assertEqual(status, 1, err)
        self.assertEqual(out.decode("utf-8"), COMMAND_REFUSAL)

    def test_command_with_pty_is_refused_with_a_line_feed(self):
        p = chat_client.subprocess.run(
            chat_client.ssh_argv(self.server.port, "guest", extra=["-tt"], command="uptime"),
            capture_output=True, timeout=30, stdin=chat_client.subprocess.DEVNULL)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stdout.decode("utf-8"), COMMAND_REFUSAL)


if __name__ == "__main__":
    unittest.main()
