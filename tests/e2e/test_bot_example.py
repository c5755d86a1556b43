"""The example bot (examples/bot.py) and the bot guide (docs/BOTS.md) against the real
server, so that both stay true.

The bot must answer every "!ping" in the room and in private, however many come in a row
(the server refuses a third identical line), never its own lines nor replayed history, print
one record per line beginning as the guide says, and exit 0 when the server stops. Every
```json block of the guide holds output records; each must have the keys, in order and with
their JSON types, of a record of its type that the server sent here."""

import base64
import contextlib
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BOT = os.path.join(ROOT, "examples", "bot.py")
GUIDE = os.path.join(ROOT, "docs", "BOTS.md")
RECORD_TYPES = {"hello", "chat", "action", "system", "dm", "info", "error", "notice",
                "mention", "pong", "bye", "disconnect"}


def python_with_paramiko():
    """This Python when it has paramiko, else the system's (Debian's python3-paramiko)."""
    for exe in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(exe) and subprocess.run(
                [exe, "-c", "import paramiko"], capture_output=True).returncode == 0:
            return exe
    return None


def fingerprint(pub_path):
    """The SHA256 fingerprint of an OpenSSH public key file, as ssh-keygen -lf prints it."""
    with open(pub_path) as f:
        blob = base64.b64decode(f.read().split()[1])
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


def records(text):
    """Every line as one JSON object; a line that is not one fails the test."""
    return [json.loads(line) for line in text.splitlines()]


def shape(value):
    """Keys in order with the JSON types of their values, nested objects included."""
    if isinstance(value, dict):
        return tuple((k, shape(v)) for k, v in value.items())
    return type(value).__name__


def guide_records():
    with open(GUIDE, encoding="utf-8") as f:
        blocks = re.findall(r"^```json\n(.*?)^```$", f.read(), re.S | re.M)
    return [json.loads(line) for block in blocks for line in block.splitlines() if line]


class ExampleBot(unittest.TestCase):
    def setUp(self):
        self.python = python_with_paramiko()
        if self.python is None:
            self.skipTest("paramiko is not installed (scripts/setup installs it)")

    def start_bot(self, server, pin):
        return chat_client.Client([self.python, BOT, "127.0.0.1", str(server.port),
                                   "--fingerprint", pin])

    def test_answers_ping_and_keeps_the_guide_true(self):
        # Four sessions from 127.0.0.1: a person, two bot-mode askers and the example bot.
        with kestro_e2e.Kestro(["-max-per-ip", "4"]) as server, \
                contextlib.ExitStack() as clients:
            server.wait_ready()
            human = clients.enter_context(chat_client.ChatUser(server.port))
            human_nick = human.nick()
            # Posted before the bot arrives: the bot gets it as history and must not answer.
            human.send("!ping\n")
            human.wait_for(r"<%s> !ping" % human_nick)
            peer = clients.enter_context(chat_client.ChatUser(server.port, user="bot"))
            peer_nick = json.loads(peer.wait_for(r'\{"type":"hello".*').group(0))["nick"]
            other = clients.enter_context(chat_client.ChatUser(server.port, user="bot"))
            other_nick = json.loads(other.wait_for(r'\{"type":"hello".*').group(0))["nick"]

            pin = fingerprint(os.path.join(server.dir, "host_ed25519.pub"))
            bot = clients.enter_context(self.start_bot(server, pin))
            bot_nick = json.loads(bot.wait_for(r'\{"type":"hello".*').group(0))["nick"]
            bot.wait_for(r'"en":"Now in #general')

            # Pings in a row from three users, in the room and in private; each asker waits
            # for its answer, so the bot's replies come in this order.
            room, private = '{"text":"!ping"}\n', '{"text":"!ping","to":"%s"}\n' % bot_nick
            pings = [(peer, peer_nick, room), (peer, peer_nick, private),
                     (human, human_nick, "!ping\n"), (other, other_nick, room),
                     (other, other_nick, private)]
            expected = []
            for n, (asker, nick, line) in enumerate(pings, 1):
                reply = "pong #%d for %s" % (n, nick)
                since = len(asker.text())
                asker.send(line)
                if line is private:
                    expected.append(("dm", reply))
                    asker.wait_for(r'"from":"%s","to":"%s","text":"%s","mention":true,'
                                   r'"incoming":true' % (bot_nick, nick, re.escape(reply)),
                                   since=since)
                    continue
                expected.append(("chat", reply))
                if asker is human:  # plain mode marks a line that names the reader
                    asker.wait_for(r"<%s> (» )?%s" % (bot_nick, re.escape(reply)), since=since)
                else:
                    asker.wait_for(r'"type":"chat".*"from":"%s","text":"%s"'
                                   % (bot_nick, re.escape(reply)), since=since)

            # More of the records the guide shows.
            peer.send('{"type":"ping"}\n{\n{"cmd":"/who"}\n{"cmd":"/me waves"}\n'
                      'hi @%s\n{"cmd":"/join english"}\n' % bot_nick)
            peer.wait_for(r'"en":"Now in #english')
            human.send("come back @%s\n" % peer_nick)
            peer.wait_for(r'"type":"mention"')
            peer.send('{"cmd":"/join general"}\n')
            peer.wait_for(r'"text":"come back @%s","mention":true,"history":true' % peer_nick)
            for asker, nick in ((peer, peer_nick), (other, other_nick)):
                asker.send("/quit\n")
                asker.wait_for(r'"type":"bye"')
                self.assertEqual(asker.wait(), 0)
                bot.wait_for(r'"text":"%s 离开了"' % nick)

            server.send_signal(signal.SIGTERM)
            self.assertEqual(bot.wait(), 0, bot.proc.stderr.read().decode())
            self.assertEqual(server.wait(), 0)

            got = records(bot.text())
            self.assertTrue(all(r["type"] in RECORD_TYPES for r in got), got)
            first = got[:4]
            self.assertEqual([r["type"] for r in first], ["hello", "info", "chat", "info"])
            self.assertTrue(first[1]["en"].startswith("Welcome, %s!" % bot_nick))
            self.assertEqual((first[2]["text"], first[2].get("history")), ("!ping", True))
            self.assertTrue(first[3]["en"].startswith("Now in #general"))
            self.assertEqual([r["type"] for r in got[-2:]], ["notice", "disconnect"])
            # One answer per live "!ping": none to the history line, none to itself.
            own = [(r["type"], r["text"]) for r in got if r.get("self")]
            self.assertEqual(own, expected)
            self.assertNotIn("error", [r["type"] for r in got])

            seen = {}
            for r in got + records(peer.text()):
                seen.setdefault(r["type"], set()).add(shape(r))
            shown = guide_records()
            self.assertEqual({r["type"] for r in shown}, RECORD_TYPES)
            for r in shown:
                self.assertIn(shape(r), seen.get(r["type"], set()),
                              "the guide shows a record the server did not send: %s" % r)

    def test_wrong_host_key_is_refused(self):
        with kestro_e2e.Kestro() as server:
            server.wait_ready()
            with self.start_bot(server, "SHA256:" + "A" * 43) as bot:
                self.assertEqual(bot.wait(), 1)
                self.assertEqual(bot.text(), "")
                self.assertIn("wrong host key", bot.proc.stderr.read().decode())


if __name__ == "__main__":
    unittest.main()
