"""run --device and devices: a package on a device server's device."""

import json
import os
import signal
import subprocess
import unittest

from support import Fixtures, ToolTest, run


class DeviceServer(ToolTest):
    """A qel-simdevd on a socket in the test's scratch directory, stopped by its pid."""

    def start_server(self, *args):
        socket = self.scratch("device.sock")
        server = subprocess.Popen([os.environ["QELPKG_SIMDEVD"], "--socket", socket, *args],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, server)
        ready = server.stdout.readline().decode()
        self.assertIn("serving", ready)
        return socket

    def stop(self, server):
        os.kill(server.pid, signal.SIGTERM)
        server.wait(timeout=30)
        server.stdout.close()

    def run_on_device(self, address, call, size, *options):
        data = bytes((7 * i + 3) % 251 for i in range(size))
        with open(self.scratch("in.bin"), "wb") as f:
            f.write(data)
        args = ["run", Fixtures.path("sample.qel"), "--device", address, "--call", call,
                "--input", "in.bin", "--output", "out.bin", *options]
        status, out, err = run(*args, cwd=self.work)
        return status, out, err, data

    def test_run_on_the_server_matches_the_simulation(self):
        socket = self.start_server("--tiles", "8", "--memory", "65536", "--handler", "echo")
        status, out, err, data = self.run_on_device(f"unix:{socket}#0", "store", 24, "--json")
        self.assertEqual((status, err), (0, ""))
        trace = json.loads(out)
        self.assertEqual(trace["device"], {"simulated": False, "address": f"unix:{socket}#0",
                                           "tiles": 8, "memory": 65536})
        self.assertEqual(trace["call"]["handler"], "echo")
        with open(self.scratch("out.bin"), "rb") as f:
            remote_output = f.read()
        self.assertEqual(remote_output, data)  # store's slices are one record each way
        status, out, err = run("run", Fixtures.path("sample.qel"), "--simulate", "--echo",
                               "--call", "store", "--input", "in.bin", "--output", "sim.bin",
                               cwd=self.work)
        self.assertEqual((status, err), (0, ""))
        with open(self.scratch("sim.bin"), "rb") as f:
            self.assertEqual(f.read(), remote_output)

    def test_devices_lists_each_device(self):
        socket = self.start_server("--devices", "2", "--tiles", "4", "--memory", "4096")
        out = self.ok("devices", f"unix:{socket}")
        column = len(f"unix:{socket}#0")
        self.assertEqual(out, "device".ljust(column) + "  tiles  memory      handler  state\n"
                         f"unix:{socket}#0  4      4096 bytes  echo     free\n"
                         f"unix:{socket}#1  4      4096 bytes  echo     free\n")
        listed = json.loads(self.ok("devices", f"unix:{socket}", "--json"))
        self.assertEqual(listed["devices"][1], {"device": 1, "tiles": 4, "memory": 4096,
                                                "handler": "echo", "busy": False, "owner_pid": 0})

    def test_refusals_name_what_failed(self):
        socket = self.start_server()
        missing = self.scratch("nobody.sock")
        for args, status, text in [
            (["devices", "tcp:x"], 2, "expected unix:PATH or unix:PATH#N"),
            (["devices", f"unix:{missing}"], 1, "connecting to the device server socket failed"),
        ]:
            with self.subTest(args=args):
                got, _, err = run(*args, cwd=self.work)
                self.assertEqual(got, status)
                self.assertIn(text, err)
        got, _, err, _ = self.run_on_device(f"unix:{socket}#5", "store", 24)
        self.assertEqual(got, 1)
        self.assertIn("device 5: the server has 1 devices", err)
        got, _, err, _ = self.run_on_device(f"unix:{socket}", "store", 24, "--simulate")
        self.assertEqual(got, 2)
        self.assertIn("not both", err)


if __name__ == "__main__":
    unittest.main()
