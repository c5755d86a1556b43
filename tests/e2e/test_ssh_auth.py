"""SSH identification and authentication against the real server: anonymous logins by none
and keyboard-interactive, the guarded administrator name, refusal delay and attempt limit."""

import os
import shutil
import tempfile
import unittest

import kestro_e2e
import ssh_e2e


def serve_admin_keys(keys, text):
    """A server whose admin keys file, in the directory `keys`, holds `text`; ready."""
    path = os.path.join(keys, "admin_keys")
    with open(path, "w") as f:
        f.write(text)
    server = kestro_e2e.Kestro(args=["-admin-keys", path])
    try:
        server.wait_ready()
    except BaseException:
        server.close()
        raise
    return server


class Anonymous(kestro_e2e.ServerTest):
    def test_identification_line(self):
        self.assertEqual(ssh_e2e.probe(self.server.port, "--raw-ident"),
                         ["ident: SSH-2.0-KESTRO"])

    def test_none_logs_in(self):
        lines = ssh_e2e.probe(self.server.port, "none", "open", "shell", user="Guest")
        self.assertEqual(lines, ["auth none: success", "channel 1: open ok", "shell: success"])

    def test_keyboard_interactive_logs_in_without_prompts(self):
        lines = ssh_e2e.probe(self.server.port, "kbdint", "open", user="bob")
        self.assertEqual(lines, ["auth kbdint: success", "channel 1: open ok"])

    def test_admin_name_without_admin_keys_is_anonymous(self):
        lines = ssh_e2e.probe(self.server.port, "none", "open", user="admin")
        self.assertEqual(lines, ["auth none: success", "channel 1: open ok"])

    def test_password_refused(self):
        lines = ssh_e2e.probe(self.server.port, "password", "methods", user="guest")
        self.assertEqual(lines, ["auth password: denied", "methods: keyboard-interactive"])

    def test_openssh_client_logs_in(self):
        status, _, err = ssh_e2e.ssh(self.server.port, "guest")
        self.assertEqual(status, 0, err)

    def test_openssh_client_with_pty_logs_in(self):
        status, _, err = ssh_e2e.ssh(self.server.port, "guest", extra=["-tt"])
        self.assertEqual(status, 0, err)


class Administrator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="kestro-keys-")
        cls.listed, listed_pub = ssh_e2e.make_key(cls.keys, "listed")
        cls.other, _ = ssh_e2e.make_key(cls.keys, "other")
        cls.rsa, rsa_pub = ssh_e2e.make_key(cls.keys, "rsa", kind="rsa")
        cls.server = serve_admin_keys(
            cls.keys, "# the administrator\n\nno-pty %s\n%s\n" % (listed_pub, rsa_pub))
        cls.server.wait_for_line(r'msg="loaded admin keys" count=2')

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def probe(self, *steps, user):
        return ssh_e2e.probe(self.server.port, *steps, user=user)

    def test_none_refused_naming_publickey_only(self):
        for user in ("admin", "ADMIN", "Admin"):
            with self.subTest(user=user):
                self.assertEqual(self.probe("none", "methods", user=user),
                                 ["auth none: denied", "methods: publickey"])

    def test_keyboard_interactive_refused(self):
        self.assertEqual(self.probe("kbdint", user="aDmIn"), ["auth kbdint: denied"])

    def test_listed_key_logs_in(self):
        lines = self.probe("offer", self.listed, "pubkey", self.listed, "open", user="ADMIN")
        self.assertEqual(lines, ["auth offer: success", "auth pubkey: success",
                                 "channel 1: open ok"])

    def test_other_key_refused(self):
        self.assertEqual(self.probe("offer", self.other, "pubkey", self.other, user="admin"),
                         ["auth offer: denied", "auth pubkey: denied"])

    def test_listed_key_under_another_name_refused(self):
        self.assertEqual(self.probe("pubkey", self.listed, "none", user="guest"),
                         ["auth pubkey: denied", "auth none: success"])

    def test_others_still_log_in_and_see_publickey_offered(self):
        self.assertEqual(self.probe("password", "methods", "kbdint", user="guest"),
                         ["auth password: denied", "methods: publickey,keyboard-interactive",
                          "auth kbdint: success"])

    def test_openssh_admin_with_listed_key(self):
        status, _, err = ssh_e2e.ssh(self.server.port, "admin", identity=self.listed)
        self.assertEqual(status, 0, err)

    def test_openssh_admin_with_listed_rsa_key(self):
        status, _, err = ssh_e2e.ssh(self.server.port, "admin", identity=self.rsa)
        self.assertEqual(status, 0, err)

    def test_openssh_admin_with_other_key(self):
        status, _, err = ssh_e2e.ssh(self.server.port, "Admin", identity=self.other)
        self.assertEqual(status, 255)
        self.assertIn("Permission denied (publickey)", err)

    def test_openssh_admin_without_key(self):
        status, _, err = ssh_e2e.ssh(self.server.port, "admin")
        self.assertEqual(status, 255)
        self.assertIn("Permission denied (publickey)", err)

    def test_refusals_wait_except_a_first_none(self):
        lines = self.probe("mark", "none", "since", "mark", "none", "since", "mark", "kbdint",
                           "since", user="admin")
        self.assertEqual([l for l in lines if not l.startswith("since")],
                         ["auth none: denied", "auth none: denied", "auth kbdint: denied"])
        waits = [int(l.split()[1]) for l in lines if l.startswith("since")]
        self.assertLess(waits[0], 250)  # the opening "none" is answered at once
        self.assertGreaterEqual(waits[1], 290)
        self.assertGreaterEqual(waits[2], 290)

    def test_at_most_six_attempts(self):
        lines = self.probe(*(["password"] * 5), "wait", "1", "password", "wait", "5",
                           user="admin")
        self.assertEqual(lines, ["auth password: denied"] * 5 + ["connection: open"] +
                         ["auth password: denied", "connection: closed"])

    def test_no_log_lines_for_logins(self):
        before = len(self.server.stderr_text().splitlines())
        self.probe("none", "kbdint", user="admin")
        self.probe("none", "open", user="guest")
        self.assertEqual(len(self.server.stderr_text().splitlines()), before)


class AdministratorKeyTypes(unittest.TestCase):
    """A DSA key beside an Ed25519 one: libssh here cannot verify its signature, so it is
    skipped at start instead of being accepted and then never logging in."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="kestro-keys-")
        cls.ed25519, ed25519_pub = ssh_e2e.make_key(cls.keys, "ed25519")
        cls.dss, dss_pub = ssh_e2e.make_key(cls.keys, "dss", kind="dsa")
        cls.server = serve_admin_keys(cls.keys, "%s\n# the old one\n%s\n" % (ed25519_pub, dss_pub))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def test_skipped_with_its_type_and_line(self):
        self.server.wait_for_line(
            r'level=WARN msg="admin key skipped: type not supported" type=ssh-dss line=3$')
        self.server.wait_for_line(r'msg="loaded admin keys" count=1$')
        self.assertEqual(self.server.stderr_text().count("admin key skipped"), 1)

    def test_skipped_key_is_refused_at_once(self):
        # The client must be told to use DSA; before the skip this login hung for 30 s.
        status, _, err = ssh_e2e.ssh(self.server.port, "admin", identity=self.dss,
                                     extra=["-o", "PubkeyAcceptedAlgorithms=+ssh-dss"],
                                     timeout=15)
        self.assertEqual(status, 255)
        self.assertIn("Permission denied (publickey)", err)

    def test_other_key_still_logs_in(self):
        status, _, err = ssh_e2e.ssh(self.server.port, "admin", identity=self.ed25519)
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
