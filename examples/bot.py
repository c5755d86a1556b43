#!/usr/bin/env python3
"""An example KESTRO bot: it logs in as "bot", prints every record the server sends (one
JSON object per line on stdout) and answers "!ping" with a numbered "pong" that names the
asker, in the room and in private messages.

    python3 examples/bot.py HOST PORT [--fingerprint SHA256:...]

Needs paramiko (Debian: python3-paramiko; elsewhere: pip install paramiko). docs/BOTS.md
describes the protocol. Exit status: 0 when the session ended after the greeting (the
server disconnected the bot or stopped, or Ctrl-C), 1 when it could not log in or was
refused, 2 for a bad command line.
"""

import argparse
import base64
import hashlib
import itertools
import json
import socket
import sys

import paramiko


def fingerprint(key):
    """The key's SHA256 fingerprint as OpenSSH prints it (ssh-keygen -lf key.pub)."""
    digest = hashlib.sha256(key.asbytes()).digest()
    return "SHA256:" + base64.b64encode(digest).decode().rstrip("=")


def connect(host, port, pinned):
    """Logs in as "bot" and returns the channel, already in bot mode."""
    sock = socket.create_connection((host, port), timeout=10)
    transport = paramiko.Transport(sock)
    transport.start_client(timeout=10)

    # Check the host key before sending anything. Pin the fingerprint of the server's
    # key; without a pin this example only reports what it saw.
    seen = fingerprint(transport.get_remote_server_key())
    if pinned is None:
        print("bot.py: host key %s not checked (use --fingerprint)" % seen, file=sys.stderr)
    elif seen != pinned:
        transport.close()
        raise SystemExit("bot.py: wrong host key %s, expected %s" % (seen, pinned))

    # KESTRO has no credentials: the "none" method logs in. SSHClient.connect() would
    # give up with "No authentication methods available" before trying it.
    transport.auth_none("bot")
    channel = transport.open_session(timeout=10)
    channel.invoke_shell()  # no pty: the user name "bot" and no terminal give JSON Lines
    return channel


def send(channel, obj):
    """One input object as one line."""
    channel.sendall((json.dumps(obj, ensure_ascii=False) + "\n").encode())


def answer(channel, record, replies):
    """Replies to "!ping" with the next number of `replies`. Our own lines come back marked
    "self" and are never answered, nor are old lines replayed on joining a room
    ("history")."""
    if record.get("self") or record.get("history"):
        return
    if record.get("text", "").strip() != "!ping":
        return
    if record["type"] == "chat":
        reply = {}
    elif record["type"] == "dm" and record.get("incoming"):
        reply = {"to": record["from"]}
    else:
        return
    # The server refuses the third identical line in a row, room and private alike, so a
    # fixed "pong" would stop after two: the number makes every reply new.
    reply["text"] = "pong #%d for %s" % (next(replies), record["from"])
    # A "text" member is paced by the server, so replies never trip its flood rule.
    send(channel, reply)


def run(channel):
    """Prints and answers records until the session ends; returns the exit status."""
    greeted = False
    replies = itertools.count(1)
    # One record per line. After a "bye" or "disconnect" record nothing more comes: the
    # server closes the channel, which ends the loop (so does a broken connection).
    for raw in channel.makefile("rb"):
        line = raw.decode("utf-8", "replace").rstrip("\n")
        try:
            record = json.loads(line)
        except ValueError:
            # Not a record: a refusal ("Sorry: ...") sent before bot mode started.
            print(line, file=sys.stderr)
            continue
        print(line, flush=True)
        greeted = greeted or record["type"] == "hello"
        try:
            answer(channel, record, replies)
        except OSError:
            pass  # the server closed the channel meanwhile; the loop sees the end next
    return 0 if greeted else 1


def main():
    parser = argparse.ArgumentParser(description="An example KESTRO bot.")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--fingerprint", help="the server's host key, e.g. SHA256:...")
    args = parser.parse_args()
    try:
        channel = connect(args.host, args.port, args.fingerprint)
    except (OSError, paramiko.SSHException) as e:
        print("bot.py: cannot log in: %s" % e, file=sys.stderr)
        return 1
    try:
        return run(channel)
    except KeyboardInterrupt:
        return 0
    finally:
        channel.get_transport().close()


if __name__ == "__main__":
    sys.exit(main())
