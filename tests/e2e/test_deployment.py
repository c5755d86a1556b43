"""The deployment files: README.md shows docs/kestro.service and docs/kestro.env byte for
byte, the install rule puts the server in <prefix>/bin, `systemd-analyze verify` accepts
the unit (skipped where systemd is not installed), and the server starts from the settings
file with every variable in it switched on."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestro_e2e as k  # noqa: E402
import ssh_e2e  # noqa: E402

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
UNIT_BIN = "/usr/local/bin/kestro"


def docs_file(name):
    with open(os.path.join(REPO, "docs", name), encoding="utf-8") as f:
        return f.read()


def readme_block(name):
    """The indented block that follows the README line "`docs/<name>`:", dedented."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("`docs/%s`:" % name) + 1
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    while block and not block[0]:
        block.pop(0)
    while block and not block[-1]:
        block.pop()
    return "\n".join(block) + "\n"


def install(prefix=None, destdir=None):
    """Runs `cmake --install` on the tree of the binary under test; returns its root."""
    root = tempfile.mkdtemp(prefix="kestro-install-")
    argv = ["cmake", "--install", os.path.dirname(k.kestro_bin())]
    env = {n: v for n, v in os.environ.items() if n != "DESTDIR"}
    if prefix is not None:
        argv += ["--prefix", os.path.join(root, prefix)]
    if destdir is not None:
        env["DESTDIR"] = os.path.join(root, destdir)
    subprocess.run(argv, check=True, capture_output=True, timeout=60, env=env)
    return root


def settings(text):
    """NAME=value pairs of an EnvironmentFile, commented-out ones included."""
    pairs = {}
    for line in text.splitlines():
        m = re.fullmatch(r"#?([A-Z_]+)=(.*)", line)
        if m:
            pairs[m.group(1)] = m.group(2)
    return pairs


class ReadmeCopyTest(unittest.TestCase):
    def test_readme_shows_the_files(self):
        for name in ("kestro.service", "kestro.env"):
            self.assertEqual(readme_block(name), docs_file(name), name)


class InstallTest(unittest.TestCase):
    def test_server_lands_in_bin(self):
        # (prefix, DESTDIR, where the server lands below the temporary root)
        cases = [("opt", None, "opt/bin/kestro"),
                 (None, "stage", "stage/usr/local/bin/kestro")]
        for prefix, destdir, path in cases:
            root = install(prefix, destdir)
            try:
                found = [os.path.relpath(os.path.join(d, f), root)
                         for d, _, files in os.walk(root) for f in files]
                self.assertEqual(found, [path])
                out = subprocess.run([os.path.join(root, path), "-version"],
                                     capture_output=True, timeout=10, check=True).stdout
                self.assertEqual(out, b"kestro 0.12.3\n")
            finally:
                shutil.rmtree(root)


@unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
class UnitVerifyTest(unittest.TestCase):
    def test_unit_verifies(self):
        unit = docs_file("kestro.service")
        self.assertIn("ExecStart=%s " % UNIT_BIN, unit)
        root = install("usr")
        try:
            # As written, and with the low-port capability switched on.
            variants = [unit, unit.replace("#AmbientCapabilities=", "AmbientCapabilities=")]
            self.assertNotEqual(variants[0], variants[1])
            for text in variants:
                path = os.path.join(root, "kestro.service")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text.replace(UNIT_BIN, os.path.join(root, "usr/bin/kestro")))
                p = subprocess.run(["systemd-analyze", "verify", path], capture_output=True,
                                   text=True, timeout=60)
                # Unknown keys are only warned about: any word on our unit is a fault.
                said = [l for l in (p.stdout + p.stderr).splitlines() if "kestro" in l]
                self.assertEqual((p.returncode, said), (0, []), p.stdout + p.stderr)
        finally:
            shutil.rmtree(root)


class SettingsTest(unittest.TestCase):
    def test_server_starts_from_every_setting(self):
        """Every variable of the settings file, commented or not, with its paths moved into
        a temporary directory and its addresses to free loopback ports."""
        pairs = settings(docs_file("kestro.env"))
        self.assertEqual(pairs["KESTRO_TOR_EXITS"], "off")  # no download from a test
        with tempfile.TemporaryDirectory(prefix="kestro-settings-") as data:
            env, ports = {}, {}
            for name, value in pairs.items():
                if name.endswith("_ADDR"):
                    ports[name] = k.free_port()
                    value = "127.0.0.1:%d" % ports[name]
                elif value.startswith(("/var/lib/kestro/", "/etc/kestro/")):
                    value = os.path.join(data, os.path.basename(value))
                env[name] = value
            ssh_e2e.make_key(data, "admin")
            os.rename(os.path.join(data, "admin.pub"), env["KESTRO_ADMIN_KEYS"])
            with open(env["KESTRO_MOTD"], "w", encoding="utf-8") as f:
                f.write("hello\n")
            options = env.pop("OPTIONS").split()
            expected = [
                r'msg="KESTRO listening" addr=127\.0\.0\.1:%d ' % ports["KESTRO_ADDR"],
                r'msg="ban persistence enabled" loaded=0',
                r'msg="loaded admin keys" count=1',
                r'msg="generated host key"',
                r'msg="health endpoint" addr=127\.0\.0\.1:%d' % ports["KESTRO_HEALTH_ADDR"],
                r'msg="alternate listener" addr=127\.0\.0\.1:%d' % ports["KESTRO_ALT_ADDR"],
                r'msg="onion listener" addr=127\.0\.0\.1:%d' % ports["KESTRO_ONION_ADDR"],
                r'msg="relay listener" addr=127\.0\.0\.1:%d' % ports["KESTRO_RELAY_ADDR"]]
            with k.Kestro(options, port=ports["KESTRO_ADDR"], env=env, defaults=False) as srv:
                srv.wait_ready()
                for pattern in expected:
                    srv.wait_for_line(pattern)
                self.assertEqual(os.stat(env["KESTRO_HOST_KEY"]).st_mode & 0o777, 0o600)
                srv.send_signal(signal.SIGTERM)
                self.assertEqual(srv.wait(), 0)
                srv.wait_for_line(r"msg=stopped")

if __name__ == "__main__":
    unittest.main()
