"""Shared helpers for the end-to-end tests: free ports, starting build/kestro (from env
KESTRO_BIN) on 127.0.0.1 with a throwaway data directory, waiting for log lines, stopping
and killing what was started by pid. Python 3 standard library only."""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

VERSION = "0.12.3"


def kestro_bin():
    path = os.environ.get("KESTRO_BIN")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "kestro")
    return os.path.abspath(path)


def launcher():
    """Words to run the binary under (env KESTRO_LAUNCHER, e.g. "setarch x86_64 -R" for
    the TSan tree); it must exec the binary so that its pid is the server's."""
    return os.environ.get("KESTRO_LAUNCHER", "").split()


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def busy_port():
    """A port on 127.0.0.1 held by a listening socket for the `with` block."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        yield s.getsockname()[1]


def clean_env(extra=None):
    """The environment without any KESTRO_ or JEX_ variable, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTRO_", "JEX_"))}
    env.update(extra or {})
    return env


def run_once(args, timeout=10, env=None, cwd=None):
    """Runs the binary to its end; returns (status, stdout text, stderr text)."""
    p = subprocess.run(launcher() + [kestro_bin()] + list(args), capture_output=True, timeout=timeout,
                       env=clean_env(env), cwd=cwd)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def kill_by_pid(proc):
    """SIGKILL to a process we started, by its pid, when it still runs; then reaps it."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)


def wait_or_kill(proc, reader, timeout, failure):
    """The exit status of `proc` once the thread `reader` has read all its output. When it
    does not end within `timeout` s it is killed and AssertionError(failure()) is raised."""
    try:
        status = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_by_pid(proc)
        raise AssertionError(failure())
    reader.join(timeout=5)
    return status


class Kestro:
    """One running server. Use as a context manager; it is killed by pid on exit.

    By default it listens on 127.0.0.1 at a free port, keeps its host key in a fresh
    temporary directory (also its working directory) and does not fetch the Tor list."""

    def __init__(self, args=(), port=None, env=None, defaults=True, preexec=None):
        """`preexec` runs in the child before the binary starts (resource limits, CPUs)."""
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="kestro-e2e-")
        argv = launcher() + [kestro_bin()]
        if defaults:
            argv += ["-addr", "127.0.0.1:%d" % self.port,
                     "-host-key", os.path.join(self.dir, "host_ed25519"),
                     "-tor-exits=false"]
        argv += list(args)
        self.lines = []
        self._cond = threading.Condition()
        self._eof = False
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=clean_env(env), cwd=self.dir,
                                     preexec_fn=preexec)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_for_line(self, pattern, timeout=10):
        """The first stderr line matching the regex; fails after `timeout` seconds."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if rx.search(line):
                        return line
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError("no line matching %r within %ss; stderr so far:\n%s"
                                         % (pattern, timeout, "\n".join(self.lines)))
                self._cond.wait(left)

    def stderr_text(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_ready(self, timeout=10):
        """Waits until the main listener accepts connections."""
        self.wait_for_line(r"msg=\"KESTRO listening\"", timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("server not accepting; stderr:\n" + self.stderr_text())
                time.sleep(0.05)

    def send_signal(self, signo):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signo)

    def wait(self, timeout=10):
        """The exit status; kills the process and fails when it does not end in time."""
        return wait_or_kill(self.proc, self._reader, timeout,
                            lambda: "server did not exit within %ss; stderr:\n%s"
                            % (timeout, self.stderr_text()))

    def kill(self):
        kill_by_pid(self.proc)

    def close(self):
        self.kill()
        self._reader.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class ServerTest(unittest.TestCase):
    """Tests sharing one server: started and ready before the first test of the class,
    closed after the last. Override `start_server` for a server with other options."""

    @classmethod
    def start_server(cls):
        return Kestro()

    @classmethod
    def setUpClass(cls):
        cls.server = cls.start_server()
        try:
            cls.server.wait_ready()
        except BaseException:
            cls.server.close()  # tearDownClass does not run when set-up fails
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
