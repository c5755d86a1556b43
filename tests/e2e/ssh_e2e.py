"""Helpers for the SSH end-to-end tests: the libssh probe (build/tools/ssh_probe, from env
KESTRO_TOOLS), the OpenSSH client in batch mode, throwaway user keys and raw sockets.
Python 3 standard library only; every process is bounded in time."""

import os
import socket
import subprocess
import time

import kestro_e2e


def tools_dir():
    path = os.environ.get("KESTRO_TOOLS")
    if not path:
        path = os.path.join(os.path.dirname(kestro_e2e.kestro_bin()), "tools")
    return os.path.abspath(path)


def probe(port, *steps, user=None, user_repeat=None, timeout=60):
    """Runs the probe with the given steps; returns its output lines."""
    argv = [os.path.join(tools_dir(), "ssh_probe"), "--port", str(port)]
    if user is not None:
        argv += ["--user", user]
    if user_repeat is not None:
        argv += ["--user-repeat", user_repeat[0], str(user_repeat[1])]
    argv += [str(s) for s in steps]
    p = subprocess.run(argv, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.stdout.decode("utf-8", "replace").splitlines()


def ssh(port, user, identity=None, extra=(), command=(), timeout=30):
    """OpenSSH in batch mode against 127.0.0.1, options `extra`, then the remote `command`
    words; returns (status, stdout, stderr)."""
    argv = ["ssh", "-p", str(port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
            "-o", "IdentitiesOnly=yes", "-F", "/dev/null"]
    argv += ["-i", identity] if identity else ["-o", "IdentityFile=none"]
    argv += list(extra) + ["%s@127.0.0.1" % user] + list(command)
    p = subprocess.run(argv, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def shell(port, pipeline, timeout=120):
    """Runs a bash pipeline in which SSH stands for the OpenSSH client in batch mode aimed at
    the port; returns (status, stdout, stderr)."""
    opts = ("-p %d -o BatchMode=yes -o StrictHostKeyChecking=no -o LogLevel=ERROR "
            "-o UserKnownHostsFile=/dev/null -o IdentityFile=none -F /dev/null" % port)
    p = subprocess.run(["bash", "-o", "pipefail", "-c", pipeline.replace("SSH", "ssh " + opts)],
                       capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class BridgeTransfers:
    """The transfers each bridge test class makes, mixed into a kestro_e2e.ServerTest whose
    server runs -bridge-session: bulk output, and echo line by line and in bulk. A class
    sets the sizes and may check more after each bulk transfer (memory, say)."""

    OUTPUT_BYTES = 20000000
    ECHO_BYTES = 10000000

    def shell(self, pipeline):
        return shell(self.server.port, pipeline)

    def after_bulk(self):
        pass

    def test_bulk_output_arrives_whole(self):
        status, out, err = self.shell("SSH guest@127.0.0.1 'big %d' | wc -c" % self.OUTPUT_BYTES)
        self.assertEqual((status, out.strip()), (0, str(self.OUTPUT_BYTES)), err)
        self.after_bulk()

    def test_echo_in_order(self):
        status, out, err = self.shell("seq 1 20000 | SSH guest@127.0.0.1")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "".join("%d\n" % i for i in range(1, 20001)))

    def test_bulk_echo_both_ways_at_once(self):
        status, out, err = self.shell(
            "head -c %d /dev/zero | tr '\\0' x | SSH guest@127.0.0.1 | wc -c" % self.ECHO_BYTES)
        self.assertEqual((status, out.strip()), (0, str(self.ECHO_BYTES)), err)
        self.after_bulk()


def make_key(directory, name, kind="ed25519"):
    """A new key pair without pass phrase; returns (private path, public line)."""
    path = os.path.join(directory, name)
    subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", name, "-f", path],
                   check=True, timeout=30, stdin=subprocess.DEVNULL)
    with open(path + ".pub") as f:
        return path, f.read().strip()


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def read_line(sock, limit=512):
    """Bytes up to and including the first LF (or `limit` bytes)."""
    out = b""
    while len(out) < limit and not out.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        out += chunk
    return out


def seconds_until_closed(sock, limit):
    """Reads and discards until the server closes; the seconds that took, or None when
    the connection is still open after `limit` seconds."""
    start = time.monotonic()
    while True:
        left = limit - (time.monotonic() - start)
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return time.monotonic() - start
        if not data:
            return time.monotonic() - start


def bridge_server(args=(), env=None):
    """The SSH test server (tools/ssh_test_server) instead of the server binary: the same
    set-up, connection task and libssh bridge, with test-only options; `env` is added to
    its environment."""
    saved = os.environ.get("KESTRO_BIN")
    os.environ["KESTRO_BIN"] = os.path.join(tools_dir(), "ssh_test_server")
    try:
        return kestro_e2e.Kestro(args=list(args), env=env)
    finally:
        if saved is None:
            del os.environ["KESTRO_BIN"]
        else:
            os.environ["KESTRO_BIN"] = saved


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
