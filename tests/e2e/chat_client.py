"""An interactive chat user for the end-to-end tests: OpenSSH `ssh` in batch mode against
127.0.0.1 (or another client program) with a pipe for its input, its output collected by a
thread, waits for visible text with a time limit, and a kill by pid when it has to go.
Python 3 standard library."""

import os
import re
import subprocess
import threading
import time

import kestro_e2e

SSH_OPTIONS = ["-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
               "-o", "IdentitiesOnly=yes", "-F", "/dev/null"]


def ssh_argv(port, user, identity=None, extra=(), command=None):
    argv = ["ssh", "-p", str(port)] + SSH_OPTIONS
    argv += ["-i", identity] if identity else ["-o", "IdentityFile=none"]
    argv += list(extra) + ["%s@127.0.0.1" % user]
    if command is not None:
        argv.append(command)
    return argv


class Client:
    """One client process with a pipe for its input, its output collected by a thread."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self._out = b""
        self._cond = threading.Condition()
        self._eof = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            with self._cond:
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._out += chunk
                self._cond.notify_all()

    def text(self):
        with self._cond:
            return self._out.decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=10, since=0):
        """The first match of the regex in the output so far, from character `since` on (a
        length of text() taken earlier); fails after `timeout` s."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = rx.search(self._out.decode("utf-8", "replace"), since)
                if m:
                    return m
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError("no output matching %r within %ss; output so far:\n%r"
                                         % (pattern, timeout, self._out.decode("utf-8", "replace")))
                self._cond.wait(left)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait(self, timeout=10):
        """The exit status, after all output was read; kills and fails when it takes longer."""
        return kestro_e2e.wait_or_kill(
            self.proc, self._reader, timeout,
            lambda: "%s did not exit within %ss; output:\n%r"
            % (self.proc.args[0], timeout, self.text()))

    def kill(self):
        kestro_e2e.kill_by_pid(self.proc)

    def close(self):
        self.kill()
        self._reader.join(timeout=5)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class ChatUser(Client):
    """One `ssh` process. `pty` False runs `ssh -T` (raw plain mode), True `ssh -tt`."""

    def __init__(self, port, user="guest", pty=False, term=None, identity=None):
        env = dict(os.environ)
        if term is not None:
            env["TERM"] = term
        super().__init__(ssh_argv(port, user, identity, ["-tt" if pty else "-T"]), env)

    def nick(self, timeout=10):
        """The nick from the welcome line."""
        return self.wait_for(r"Welcome, (anonymous_\d+)!", timeout).group(1)


def run_command(port, user, command, timeout=30):
    """`ssh -T host command` (no command: a shell) with no input; returns (status, stdout
    bytes, stderr text)."""
    p = subprocess.run(ssh_argv(port, user, extra=["-T"], command=command), capture_output=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")
