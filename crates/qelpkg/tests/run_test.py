"""run: a package on the simulated device."""

import json
import os
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest
import xml.etree.ElementTree as ElementTree

from support import ERROR_LINE, GOLDEN, QELPKG, VERSION, Fixtures, ToolTest, run


class Run(ToolTest):
    """One host call of the sample package on the simulated device."""

    def write_input(self, size):
        data = bytes((7 * i + 3) % 251 for i in range(size))
        with open(self.scratch("in.bin"), "wb") as f:
            f.write(data)
        return data

    def run_call(self, call, size, *options, json_output=False):
        data = self.write_input(size)
        args = ["run", Fixtures.path("sample.qel"), "--simulate", "--call", call,
                "--input", "in.bin", "--output", "out.bin", *options]
        if json_output:
            args.append("--json")
        status, out, err = run(*args, cwd=self.work)
        self.assertEqual((status, err), (0, ""), " ".join(args))
        with open(self.scratch("out.bin"), "rb") as f:
            return data, f.read(), out

    def call_records(self, name):
        calls = json.loads(self.ok("dump", Fixtures.path("sample.qel")))["host_exchange"]["calls"]
        return next(c for c in calls if c["name"] == name)

    def test_echo_copies_each_input_slice_to_its_output_slice(self):
        # fetch: one invocation, storage shared (serialized); store: three, outputs deferred.
        for name, size in [("fetch", 50), ("store", 24)]:
            with self.subTest(call=name):
                call = self.call_records(name)
                record_in = max(s["file_offset"] + s["size"] for s in call["inputs"])
                record_out = max(s["file_offset"] + s["size"] for s in call["outputs"])
                self.assertEqual(size, call["invocations"] * record_in)
                data, output, _ = self.run_call(name, size, "--echo")
                expected = bytearray(call["invocations"] * record_out)
                for k in range(call["invocations"]):
                    for source, target in zip(call["inputs"], call["outputs"]):
                        n = min(source["size"], target["size"])
                        at = k * record_out + target["file_offset"]
                        start = k * record_in + source["file_offset"]
                        expected[at:at + n] = data[start:start + n]
                self.assertEqual(output, bytes(expected))
        self.assertEqual(output, data)  # store's slices are one record each way
        self.assert_no_leftovers(self.work, ["in.bin", "out.bin"])

    def test_checksum_handler_sums_each_invocation(self):
        data, output, _ = self.run_call("store", 24, "--handler", "checksum")
        sums = [sum(data[8 * k:8 * k + 8]).to_bytes(8, "little") for k in range(3)]
        self.assertEqual(output, b"".join(sums))

    def test_trace_text(self):
        _, _, out = self.run_call("fetch", 50, "--echo")
        self.assert_golden("run.txt", re.sub(r"\d+\.\d{3} ms", "@MS@", out))

    def test_trace_json(self):
        _, _, out = self.run_call("store", 24, "--echo", "--tiles", "9", "--memory", "8192",
                                  json_output=True)
        trace = json.loads(out)
        self.assertEqual(trace["format"], 1)
        self.assertEqual(trace["device"], {"simulated": True, "tiles": 9, "memory": 8192})
        self.assertEqual(trace["device_config_writes"], 2)
        self.assertEqual(trace["load"], {"tiles": [{"tile": 3, "image_bytes": 44, "packets": 1},
                                                   {"tile": 7, "image_bytes": 5000, "packets": 6}],
                                         "packets": 7})
        self.assertEqual(trace["entry_point"], {"name": "main", "command": 1})
        self.assertEqual(trace["handshake"], {"startup_mark": 9, "command_page": 1, "command_offset": 32})
        self.assertEqual(trace["call"], {"name": "store", "command": 2, "handler": "echo",
                                         "invocations": 3, "input_batches": 3, "output_batches": 3,
                                         "bytes_in": 24, "bytes_out": 24, "serialized": False})
        self.assertEqual(trace["output"], {"path": "out.bin", "bytes": 24})
        time = trace["time_ns"]
        self.assertTrue(all(isinstance(time[k], int) and time[k] >= 0 for k in time), time)
        self.assertGreaterEqual(time["total"], time["load"] + time["handshake"])
        _, _, out = self.run_call("fetch", 50, "--echo", json_output=True)
        self.assertTrue(json.loads(out)["call"]["serialized"])

    def test_device_thread_that_cannot_start_is_an_error(self):
        # With no thread to spare, the simulated device's server thread threw out of run.
        shutil.copy(Fixtures.path("sample.qel"), self.work)
        self.write_input(24)
        os.chmod(self.work, 0o777)
        for name in os.listdir(self.work):
            os.chmod(self.scratch(name), 0o644)

        def one_process_only():
            if os.geteuid() == 0:  # the limit holds for every user but root
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

        # The leak check at exit needs a thread of its own.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        try:
            result = subprocess.run(
                [QELPKG, "run", "sample.qel", "--simulate", "--call", "store", "--input", "in.bin",
                 "--output", "out.bin", "--echo"],
                capture_output=True, cwd=self.work, env=env, timeout=60,
                preexec_fn=one_process_only)
        except (PermissionError, subprocess.SubprocessError) as error:
            self.skipTest(f"cannot run the tool with one process only: {error}")
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 1, err)
        self.assertTrue(ERROR_LINE.fullmatch(err), err)
        self.assertIn("sample.qel: simulated device: start the device thread failed", err)
        self.assert_no_leftovers(self.work, ["in.bin", "sample.qel"])

    def test_refusals_change_nothing(self):
        def args(*extra, package=Fixtures.path("sample.qel"), call="fetch", input="in50",
                 simulate=True, handler=("--echo",)):
            return ["run", package, *(["--simulate"] if simulate else []), *handler, "--call", call,
                    "--input", input, "--output", "out.bin", *extra]

        cases = [
            (args(input="in24"), 1, "in24: call fetch reads 50 bytes (1 invocation of 50 bytes), the file has 24"),
            (args(call="store"), 1, "in50: call store reads 24 bytes (3 invocations of 8 bytes), the file has 50"),
            (args(call="nope"), 1, 'sample.qel: no host call is named "nope"'),
            (args("--entry", "nope"), 1, 'sample.qel: no entry point is named "nope"'),
            (args(handler=("--handler", "none")), 1,
             "sample.qel: call fetch: invalid input: tile 3 raised InvalidInstruction (TEXCPT_INVALID_INSTR)"),
            (args("--tiles", "4"), 1, "sample.qel: load: invalid input: tile image for tile 7 on a device of 4 tiles"),
            (args("--memory", "1000"), 1,
             "sample.qel: load: invalid input: tile 7: an image of 5000 bytes does not fit its 1000 bytes of memory"),
            (args(package=Fixtures.path("invalid.qel")), 1, "names blob 5"),
            (args(input="missing"), 1, "missing: "),
            # Checked before any file is read.
            (args("--tiles", "0", package="missing.qel"), 2,
             "--tiles: invalid input: a simulated device has 1 to 65536 tiles, not 0"),
            (args("--memory", str(2 ** 31)), 2, "--memory: invalid input: a simulated tile has 1 to"),
            (args(simulate=False), 2, "run needs --simulate"),
            (args(handler=()), 2, "run needs --echo or --handler echo|checksum|none"),
            (args("--handler", "echo"), 2, "--echo excludes --handler"),
            (args(handler=("--handler", "copy")), 2, "--handler"),
            (args("--log-level", "loud"), 2, "--log-level"),
            (args("-v", "--log-level", "info"), 2, "-v excludes --log-level"),
        ]
        for name, size in [("in24", 24), ("in50", 50)]:
            with open(self.scratch(name), "wb") as f:
                f.write(bytes(size))
        with open(self.scratch("out.bin"), "wb") as f:
            f.write(b"old")
        for arguments, status, message in cases:
            with self.subTest(args=arguments[2:]):
                code, out, err = run(*arguments, cwd=self.work)
                self.assertEqual(code, status, err)
                self.assertTrue(ERROR_LINE.fullmatch(err), err)
                self.assertIn(message, err)
                self.assertEqual(out, "")
                with open(self.scratch("out.bin"), "rb") as f:
                    self.assertEqual(f.read(), b"old")
                self.assert_no_leftovers(self.work, ["in24", "in50", "out.bin"])

    def test_hostile_records_are_refused_by_the_driver(self):
        # Records that read and validate but that the device side must refuse: each edit of the
        # dump is packed under a fresh digest and run; nothing is written.
        blobs = self.scratch("blobs")
        dump = json.loads(self.ok("dump", Fixtures.path("sample.qel"), "--blobs", blobs))

        def fetch(d):
            return d["host_exchange"]["calls"][0]

        edits = [
            ("edited.qel: attach: invalid input: host page 2 of 4611686018427387904 bytes is larger than",
             lambda d: d["host_exchange"]["pages"][1].update(size=2 ** 62)),
            ("edited.qel: handshake: invalid input: command offset 62 leaves no room for a 4-byte command word",
             lambda d: d["host_exchange"].update(command_offset=62)),
            ("edited.qel: handshake: invalid input: command page 1 is not attached",
             lambda d: d["host_exchange"].update(attach_order=[2])),
            ("edited.qel: call fetch: invalid input: host call \"fetch\" output slice 0: file offset plus size does not fit",
             lambda d: fetch(d)["outputs"][0].update(file_offset=2 ** 64 - 2)),
            ("edited.qel: call fetch writes 4611686018427387908 bytes, more than the 68719476736 this command writes",
             lambda d: fetch(d)["outputs"][0].update(file_offset=2 ** 62)),
            ("edited.qel: simulated device: invalid input: a simulated tile has 1 to 1073741824 bytes of memory, not 2147483648",
             lambda d: d["tiles"][1]["segments"][0].update(memory_size=2 ** 31)),
            ("edited.qel: the package has no entry point to start", lambda d: d.update(entry_points=[])),
        ]
        # Too large an input is refused before the input file is looked at.
        edits.append(("in.bin: call fetch reads 4611686018427387914 bytes, more than the 68719476736 this command reads",
                      lambda d: fetch(d)["inputs"][0].update(file_offset=2 ** 62)))
        self.write_input(50)
        for message, edit in edits:
            with self.subTest(message=message):
                edited = json.loads(json.dumps(dump))
                edit(edited)
                edited["digest"] = None
                with open(self.scratch("edited.json"), "w", encoding="utf-8") as f:
                    json.dump(edited, f)
                self.ok("pack", self.scratch("edited.json"), "--blobs", blobs, "-o", self.scratch("edited.qel"))
                code, _, err = run("run", "edited.qel", "--simulate", "--echo", "--call", "fetch",
                                   "--input", "in.bin", "--output", "out.bin", cwd=self.work)
                self.assertEqual(code, 1, err)
                self.assertTrue(ERROR_LINE.fullmatch(err), err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.scratch("out.bin")))


EVENT_LINE = re.compile(r"qelpkg: debug: [^\n]+")


class RunLog(ToolTest):
    """The driver's events on standard error, with -v or --log-level."""

    def setUp(self):
        super().setUp()
        with open(self.scratch("in.bin"), "wb") as f:
            f.write(bytes(range(24)))

    def run_store(self, *options):
        return run("run", Fixtures.path("sample.qel"), "--simulate", "--echo", "--call", "store",
                   "--input", "in.bin", "--output", "out.bin", *options, cwd=self.work)

    def events(self, err):
        """The event lines of `err`, each checked for the prefix; the error line is left out."""
        lines = err.splitlines()
        if lines and lines[-1].startswith("qelpkg: error: "):
            lines.pop()
        for line in lines:
            self.assertRegex(line, EVENT_LINE)
        return [line[len("qelpkg: debug: "):] for line in lines]

    def test_events_of_a_run(self):
        _, quiet, _ = self.run_store("--json")
        for options in [("-v",), ("--log-level", "debug"), ("--log-level", "trace")]:
            with self.subTest(options=options):
                status, out, err = self.run_store("--json", *options)
                self.assertEqual(status, 0, err)
                self.assertEqual(json.loads(out)["load"], json.loads(quiet)["load"])
                events = self.events(err)
                self.assertEqual(events[0], "device opened: 8 tiles, "
                                 + events[0].split(", ")[1])  # parallel loads: the machine's
                # The tiles load on threads of their own, so their two events come in any order.
                for expected in ["device initialized: 8 tiles reset, no exception",
                                 "tile 3 loaded: 44 bytes in 1 packets",
                                 "tile 7 loaded: 5000 bytes in 6 packets",
                                 "application loaded: 2 tiles, 7 packets",
                                 "host pages attached: 2 pages, 164 bytes",
                                 'tiles started at entry point "main" (command 1)',
                                 "handshake done: startup mark 9, command location page 1 offset 32"]:
                    self.assertIn(expected, events)
                self.assertLess(events.index("application loaded: 2 tiles, 7 packets"),
                                events.index("handshake done: startup mark 9, command location page 1 offset 32"))
        # The driver's events are all debug ones: a higher level, or off, prints none.
        for level in ["info", "warn", "error", "off"]:
            with self.subTest(level=level):
                self.assertEqual(self.run_store("--log-level", level)[::2], (0, ""))

    def test_failures_leave_their_events(self):
        cases = [
            # Refused before any packet is sent, with an event naming the tile.
            (("--memory", "1000"), "load: invalid input: tile 7: an image of 5000 bytes does not fit",
             'tile 7 not loaded: Invalid("tile 7: an image of 5000 bytes does not fit its 1000 '
             'bytes of memory")'),
            # The tiles reach mark 10, the package waits for 9.
            (("--startup-mark", "10", "--timeout", "1"),
             "handshake: timed out: mark 9 not reached by the deadline",
             'handshake failed waiting for startup mark 9: Timeout("mark 9 not reached by the deadline")'),
        ]
        for options, error, last_event in cases:
            with self.subTest(options=options):
                status, out, err = self.run_store("-v", *options)
                self.assertEqual((status, out), (1, ""), err)
                self.assertIn(error, err.splitlines()[-1])
                self.assertTrue(ERROR_LINE.fullmatch(err.splitlines()[-1] + "\n"), err)
                self.assertEqual(self.events(err)[-1], last_event)
                self.assertFalse(os.path.exists(self.scratch("out.bin")))


if __name__ == "__main__":
    unittest.main()
