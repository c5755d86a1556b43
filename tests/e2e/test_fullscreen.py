"""The full-screen interface through a real terminal: OpenSSH `ssh` inside tmux (a private
tmux server per test, an 80x24 window), each whole screen read back with capture-pane and
compared with the screen the layout rules give, row by row."""

import difflib
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402

COLS, ROWS = 80, 24

# What varies between runs, replaced by fixed text of the same width before comparing.
# Nicks are random: each test maps the ones it learns to a placeholder of its own.
VARYING = [
    (re.compile(r"\b\d\d:\d\d\b"), "HH:MM"),  # message times and the header clock
    (re.compile(r"运行 Up \dm "), "运行 Up Nm "),  # uptime, whole minutes rounded
]


def width(text):
    """Terminal columns of a text without escapes: wide and fullwidth characters take two,
    combining marks none, everything else (ambiguous ones too) one."""
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def cut(text, cols, ellipsis=""):
    if width(text) <= cols:
        return text
    budget, out = max(cols - width(ellipsis), 0), ""
    for c in text:
        if width(out + c) > budget:
            break
        out += c
    return out + ellipsis


def wrap(text, cols):
    """Greedy word wrap; a space at a break is dropped, one at the start of a line is no
    break point, and a word longer than the width is broken."""
    lines, line, brk = [], "", None
    for c in text:
        if c == " ":
            if width(line) + 1 <= cols:
                brk = len(line)
                line += c
            else:
                lines.append(line)
                line, brk = "", None
        elif width(line + c) <= cols:
            line += c
        elif brk:
            lines.append(line[:brk])
            line, brk = line[brk + 1:] + c, None
        else:
            lines.append(line)
            line, brk = c, None
    return lines + [line]


# Message lines as a viewer sees them, time already normalised.
def info(zh, en, extra=()):
    """An info message: English beside the text when both fit in 78 columns, else below it;
    then its extra lines, each indented."""
    if width(zh) + width(en) + 3 <= 78:
        lines = ["[HH:MM] * %s · %s" % (zh, en)]
    else:
        lines = ["[HH:MM] * " + zh, "        " + en]
    return lines + ["        " + e for e in extra]


def welcome(nick):
    return info("欢迎，%s！直接打字就能聊天，/help 查看命令。" % nick,
                "Welcome, %s! Just type to chat; /help lists commands." % nick,
                ["服务器能看到聊天内容，别发能认出你的信息 · /privacy",
                 "The server can read messages — don't post anything that identifies you · "
                 "/privacy"])


def now_in(room, topic_zh, topic_en, here, hint):
    return info("已进入 %s · %s · %d 人" % (room, topic_zh, here),
                "Now in %s · %s · %d here" % (room, topic_en, here), [hint])


def chat(nick, text):
    return ["[HH:MM] <%s> %s" % (nick, text)]


def area_lines(lines):
    """Lines wider than the message area (COLS - 1) wrap at eight columns less and go on
    indented by eight spaces."""
    out = []
    for line in lines:
        if width(line) <= COLS - 1:
            out.append(line)
            continue
        first, *rest = wrap(line, COLS - 1 - 8)
        out += [first] + [cut("        " + piece, COLS - 1) for piece in rest]
    return out


# The rows around the message area.
def header(nick, online):
    text = " %s · 在线 Online %d · 运行 Up Nm · HH:MM UTC " % (nick, online)
    if width(" KESTRO ") + width(text) > COLS:
        text = " %s · %d online " % (nick, online)
    pad = max(COLS - width(" KESTRO ") - width(text), 0)
    return cut(" KESTRO " + " " * pad + text, COLS)


def room_bar(tabs, current):
    bar = "房间 ROOMS "
    for label, members in tabs:
        bar += ("▸%s %d" if label == current else " %s %d") % (label, members) + "  "
    return cut(bar, COLS, "…")


def divider(room, here, topic):
    line = "── %s · %d 人在线 here · %s " % (room, here, topic)
    return cut(line + "─" * max(COLS - width(line), 0), COLS)


PLACEHOLDER = "说点什么… Type a message…  /help 帮助 help"
HINTS = ["Enter 发送 send · ↑↓ 历史 history · PgUp/PgDn 滚动 scroll · Tab 补全 complete · "
         "Esc 清空 clear · Ctrl+C 退出 quit",
         "Enter 发送 send · ↑↓ 历史 history · PgUp/PgDn 滚动 scroll · Ctrl+C 退出 quit",
         "Enter 发送 send · PgUp/PgDn 滚动 · Ctrl+C 退出 quit"]
STATUS = "● 已连接 CONNECTED"


def status_row():
    hint = next((h for h in HINTS if COLS - width(h) - width(STATUS) > 1), HINTS[-1])
    gap = COLS - width(hint) - width(STATUS) - 1
    return cut(hint + " " * (gap if gap >= 2 else 1) + STATUS, COLS)


def input_row(typed):
    """The input row and the 1-based cursor column, for a short input with the cursor at
    its end."""
    if not typed:
        return "> " + cut(PLACEHOLDER, max(COLS - 3, 4)), 3
    return "> " + typed, 3 + width(typed)


GENERAL = ("#general", "大厅 · 什么都可以聊", "Lobby · anything goes")
OTHER_ROOMS = ["#chinese", "#english", "#technology", "#anonymous"]


def chat_screen(nick, online, here, messages, typed=""):
    """The whole screen in #general, following the newest line: the screen rows and the
    cursor as (column, row), both 1-based."""
    room, topic_zh, topic_en = GENERAL
    tabs = [(room, here)] + [(r, 0) for r in OTHER_ROOMS]
    h = ROWS - 5
    lines = area_lines([line for m in messages for line in m])[-h:]
    text, col = input_row(typed)
    rows = ([header(nick, online), room_bar(tabs, room)] + [""] * (h - len(lines)) + lines
            + [divider(room, here, "%s · %s" % (topic_zh, topic_en)), text, status_row()])
    return rows, (col, ROWS - 1)


class Tmux:
    """One tmux server on its own socket, running one ssh client in a COLS x ROWS window."""

    def __init__(self, argv):
        self.socket = "kestro-e2e-%d-%d" % (os.getpid(), time.monotonic_ns())
        self.status_file = os.path.join(tempfile.mkdtemp(prefix="kestro-tmux-"), "rc")
        # The shell records ssh's exit status, then stays so that the last screen can be read.
        cmd = "%s; echo $? > %s; sleep 60" % (shlex.join(argv), shlex.quote(self.status_file))
        self._tmux("new-session", "-d", "-s", "t", "-x", str(COLS), "-y", str(ROWS),
                   "env TERM=xterm-256color sh -c %s" % shlex.quote(cmd))
        size = self._tmux("display-message", "-p", "-t", "t", "#{pane_width}x#{pane_height}")
        if size.strip() != "%dx%d" % (COLS, ROWS):
            self.close()
            raise AssertionError("tmux pane is %s, not %dx%d" % (size.strip(), COLS, ROWS))

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                              capture_output=True, text=True, timeout=10, check=True).stdout

    def screen(self):
        """The rows, trailing blanks dropped: they cannot be seen, and tmux does not tell
        written spaces from erased cells."""
        rows = self._tmux("capture-pane", "-p", "-t", "t").split("\n")[:ROWS]
        return [r.rstrip(" ") for r in rows] + [""] * (ROWS - len(rows))

    def cursor(self):
        x, y = self._tmux("display-message", "-p", "-t", "t", "#{cursor_x} #{cursor_y}").split()
        return int(x) + 1, int(y) + 1

    def keys(self, *keys):
        self._tmux("send-keys", "-t", "t", *keys)

    def wait_screen(self, expected, cursor=None, names=(), timeout=10):
        """Polls until the screen, with the varying parts and `names` (pairs of text and
        placeholder) replaced, equals the rows `expected` and, when given, the cursor sits at
        `cursor`; fails with a diff after `timeout` seconds."""
        expected = [r.rstrip(" ") for r in expected]
        deadline = time.monotonic() + timeout
        while True:
            raw = self.screen()
            actual = []
            for row in raw:
                for rx, repl in VARYING:
                    row = rx.sub(repl, row)
                for name, placeholder in names:
                    row = row.replace(name, placeholder)
                actual.append(row)
            at = self.cursor() if cursor else None
            if actual == expected and at == cursor:
                return
            if time.monotonic() > deadline:
                diff = "\n".join(difflib.unified_diff(expected, actual, "expected", "actual",
                                                      lineterm="", n=ROWS))
                raise AssertionError("screen not as expected within %ss (cursor %s, expected "
                                     "%s):\n%s\nraw screen:\n%s"
                                     % (timeout, at, cursor, diff, "\n".join(raw)))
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
        # TZ fixes the zone that new sessions start in, so the clock is labelled UTC.
        with kestro_e2e.Kestro(env={"TZ": "UTC"}) as server:
            server.wait_ready()
            # The plain user is in #general first, so the terminal user's arrival is the
            # last thing either of them sees before the chat.
            other = chat_client.ChatUser(server.port, user="guest")
            term = None
            try:
                other.wait_for(r"Now in #general")
                other_nick = other.nick()
                term = Tmux(chat_client.ssh_argv(server.port, "guest", extra=["-tt"]))
                nick = other.wait_for(r"-- (anonymous_\d+) 进入了房间 · joined").group(1)
                me, them = "anonymous_AAAA", "anonymous_BBBB"
                names = [(nick, me), (other_nick, them)]
                self.assertEqual(len(nick), len(me))
                self.assertEqual(len(other_nick), len(them))

                hint = "这里还没有消息，说第一句吧 · no messages yet — say something"
                messages = [welcome(me), now_in(GENERAL[0], GENERAL[1], GENERAL[2], 2, hint)]
                term.wait_screen(*chat_screen(me, 2, 2, messages), names=names)

                other.send(b"hello from plain\n")
                messages.append(chat(them, "hello from plain"))
                term.wait_screen(*chat_screen(me, 2, 2, messages), names=names)

                term.keys("hello from the full screen")
                term.wait_screen(*chat_screen(me, 2, 2, messages, "hello from the full screen"),
                                 names=names)
                term.keys("Enter")
                other.wait_for(r"hello from the full screen")
                messages.append(chat(me, "hello from the full screen"))
                term.wait_screen(*chat_screen(me, 2, 2, messages), names=names)

                term.keys("/quit", "Enter")
                self.assertEqual(term.exit_status(), 0)
                # Back on the normal screen, the goodbye line stays.
                term.wait_screen(["再见！Bye!"] + [""] * (ROWS - 1))
            finally:
                if term:
                    term.close()
                other.close()


if __name__ == "__main__":
    unittest.main()
