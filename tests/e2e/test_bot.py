"""Bot mode through OpenSSH: a login as "bot" without a terminal speaks JSON Lines."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_client  # noqa: E402
import kestro_e2e  # noqa: E402


def records(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


class BotMode(unittest.TestCase):
    def test_hello_pong_chat_and_bye(self):
        with kestro_e2e.Kestro() as server:
            server.wait_ready()
            bot = chat_client.ChatUser(server.port, user="Bot")
            human = chat_client.ChatUser(server.port, user="guest")
            try:
                bot.wait_for(r'"type":"hello"')
                hello = records(bot.text())[0]
                self.assertEqual(hello["type"], "hello")
                self.assertEqual(hello["room"], "general")
                human.wait_for(r"Now in #general")
                human.send(b"hi robot\n")
                bot.wait_for(r'"type":"chat".*hi robot')
                bot.send(b'{"type":"ping"}\n')
                bot.wait_for(r'"type":"pong"')
                bot.send(b'{"text":"hi human"}\n')
                human.wait_for(r"hi human")
                bot.send(b"/quit\n")
                bot.wait_for(r'"type":"bye"')
                self.assertEqual(bot.wait(), 0)
                kinds = [r["type"] for r in records(bot.text())]
                self.assertEqual(kinds[0], "hello")
                self.assertEqual(kinds[-1], "bye")
            finally:
                bot.close()
                human.close()


if __name__ == "__main__":
    unittest.main()
