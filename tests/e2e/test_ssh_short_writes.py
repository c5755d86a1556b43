"""The libssh bridge when TCP takes only part of a write, or nothing, now and then (as with
a client that reads slowly): the server runs with tools/short_sends.so preloaded, and every
byte still arrives once and in order."""

import os
import unittest

import kestro_e2e
import ssh_e2e


class ShortWrites(kestro_e2e.ServerTest):
    @classmethod
    def start_server(cls):
        preload = os.path.join(ssh_e2e.tools_dir(), "short_sends.so")
        return ssh_e2e.bridge_server(["-bridge-session"], env={"LD_PRELOAD": preload})

    def shell(self, pipeline):
        return ssh_e2e.shell(self.server.port, pipeline)

    def test_preload_is_in_place(self):
        with open("/proc/%d/maps" % self.server.proc.pid) as f:
            self.assertIn("short_sends.so", f.read())

    def test_bulk_output_arrives_whole(self):
        status, out, err = self.shell("SSH guest@127.0.0.1 'big 20000000' | wc -c")
        self.assertEqual((status, out.strip()), (0, "20000000"), err)

    def test_echo_in_order(self):
        status, out, err = self.shell("seq 1 20000 | SSH guest@127.0.0.1")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "".join("%d\n" % i for i in range(1, 20001)))

    def test_bulk_echo_both_ways_at_once(self):
        status, out, err = self.shell(
            "head -c 10000000 /dev/zero | tr '\\0' x | SSH guest@127.0.0.1 | wc -c")
        self.assertEqual((status, out.strip()), (0, "10000000"), err)


if __name__ == "__main__":
    unittest.main()
