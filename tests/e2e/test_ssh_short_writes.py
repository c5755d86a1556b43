"""The libssh bridge when TCP takes only part of a write, or nothing, now and then (as with
a client that reads slowly): the server runs with tools/short_sends.so preloaded, and every
byte still arrives once and in order."""

import os
import unittest

import kestro_e2e
import ssh_e2e


class ShortWrites(ssh_e2e.BridgeTransfers, kestro_e2e.ServerTest):
    @classmethod
    def start_server(cls):
        preload = os.path.join(ssh_e2e.tools_dir(), "short_sends.so")
        return ssh_e2e.bridge_server(["-bridge-session"], env={"LD_PRELOAD": preload})

    def test_preload_is_in_place(self):
        with open("/proc/%d/maps" % self.server.proc.pid) as f:
            self.assertIn("short_sends.so", f.read())


if __name__ == "__main__":
    unittest.main()
