"""What the server offers in its key-exchange proposal, as OpenSSH's client reports it:
explicit lists only, no compression, and the identification line."""

import re
import subprocess
import unittest

import kestro_e2e


class Proposal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with kestro_e2e.Kestro() as server:
            server.wait_ready()
            p = subprocess.run(
                ["ssh", "-vv", "-p", str(server.port), "-o", "BatchMode=yes",
                 "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                 "-o", "IdentityFile=none", "-F", "/dev/null", "guest@127.0.0.1", "x"],
                capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
            cls.log = p.stderr.decode("utf-8", "replace")
        # The server's proposal follows this line in OpenSSH's debug output.
        part = cls.log.split("peer server KEXINIT proposal", 1)[1]
        cls.offered = dict(re.findall(r"debug2: ([A-Za-z ]+?(?:ctos|stoc|algorithms)): ([^\r\n]*)",
                                      part)[:10])

    def test_identification(self):
        self.assertIn("remote software version KESTRO", self.log)

    def test_key_exchange(self):
        # libssh has no post-quantum exchange: curve25519-sha256 comes first.
        self.assertEqual(self.offered["KEX algorithms"].split(","),
                         ["curve25519-sha256", "curve25519-sha256@libssh.org",
                          "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                          "kex-strict-s-v00@openssh.com"])

    def test_host_key(self):
        self.assertEqual(self.offered["host key algorithms"], "ssh-ed25519")

    def test_ciphers_and_macs(self):
        ciphers = ("chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,"
                   "aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr")
        macs = ("hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,"
                "hmac-sha2-256,hmac-sha2-512")
        for d in ("ctos", "stoc"):
            self.assertEqual(self.offered["ciphers " + d], ciphers)
            self.assertEqual(self.offered["MACs " + d], macs)

    def test_no_compression(self):
        self.assertEqual(self.offered["compression ctos"], "none")
        self.assertEqual(self.offered["compression stoc"], "none")

    def test_sha1_rsa_signatures_not_accepted(self):
        algs = re.search(r"server-sig-algs=<([^>]*)>", self.log).group(1).split(",")
        self.assertNotIn("ssh-rsa", algs)
        self.assertIn("ssh-ed25519", algs)


if __name__ == "__main__":
    unittest.main()
