"""profile: cycles per tile and step kind, and the SVG."""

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


class Profile(ToolTest):
    def test_table_and_json(self):
        self.assert_golden("profile.txt", self.ok("profile", Fixtures.path("profile.bin")))
        report = self.ok_json("profile", Fixtures.path("profile.bin"))
        self.assertEqual(report["clock_frequency"], 10 ** 9)
        self.assertEqual(report["tiles"][0], {"physical_tile": 0, "samples": 3, "total": 900,
                                              "cycles": {"exchange": 200, "compute": 700,
                                                         "synchronization": 0, "idle": 0}})
        self.assertEqual(report["format"], 1)
        self.assertEqual(report["cycles"], 1000)
        self.assertAlmostEqual(report["kinds"]["compute"]["share"], 0.7)

    def test_svg_one_bar_per_tile_one_colour_per_kind(self):
        for name, tiles in [("profile.bin", 3), ("profile_1000.bin", 1000)]:
            with self.subTest(name=name):
                svg = self.scratch(name + ".svg")
                self.ok("profile", Fixtures.path(name), "--svg", svg)
                subprocess.run([os.environ["QELPKG_XMLLINT"], "--noout", svg], check=True)
                root = ElementTree.parse(svg).getroot()
                ns = "{http://www.w3.org/2000/svg}"
                bars = [g for g in root.iter(ns + "g") if g.get("class") == "tile"]
                self.assertEqual(len(bars), tiles)
                colours = {}
                for rect in root.iter(ns + "rect"):
                    if rect.get("data-kind"):
                        colours.setdefault(rect.get("data-kind"), set()).add(rect.get("fill"))
                self.assertEqual(sorted(colours), ["compute", "exchange", "idle", "synchronization"])
                self.assertTrue(all(len(c) == 1 for c in colours.values()))
                self.assertEqual(len({next(iter(c)) for c in colours.values()}), 4)
                labels = [t.text for t in root.iter(ns + "text")]
                self.assertIn("cycles", labels)
                self.assertIn("physical tile", labels)
                self.assert_text_inside(root, ns)

    def assert_text_inside(self, root, ns):
        # A sans-serif character is at most about 0.6 em wide: no text may end past the canvas.
        width = float(root.get("width"))
        self.assertEqual(root.get("viewBox"), f"0 0 {root.get('width')} {root.get('height')}")
        for text in root.iter(ns + "text"):
            if text.get("transform"):
                continue
            size = float(text.get("font-size", root.get("font-size")))
            extent = 0.58 * size * len(text.text)
            x = float(text.get("x"))
            anchor = text.get("text-anchor", "start")
            start, end = {"start": (x, x + extent), "end": (x - extent, x),
                          "middle": (x - extent / 2, x + extent / 2)}[anchor]
            self.assertGreaterEqual(start, 0, text.text)
            self.assertLessEqual(end, width, text.text)

    def test_sums_past_64_bits_and_overlapping_samples(self):
        path = Fixtures.path("profile_overlap.bin")
        status, out, err = run("profile", path)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, f"qelpkg: warning: {path}: the samples of tiles 0, 1 add up to more "
                              "than the run's 18446744073709551615 cycles\n")
        lines = out.splitlines()
        self.assertEqual(lines[-2].split(), ["total"] + ["36893488147419103230"] * 4 + ["147573952589676412920"])
        self.assertEqual(lines[-1].split(), ["share"] + ["25.0%"] * 4 + ["100.0%"])
        status, out, _ = run("profile", path, "--json")
        report = json.loads(out)
        self.assertEqual(report["tiles"][0]["cycles"]["idle"], 2 ** 64 - 1)
        self.assertEqual([k["share"] for k in report["kinds"].values()], [0.25] * 4)
        svg = self.scratch("overlap.svg")
        run("profile", path, "--svg", svg)
        root = ElementTree.parse(svg).getroot()
        self.assert_text_inside(root, "{http://www.w3.org/2000/svg}")

    def test_bad_profiles(self):
        with open(self.scratch("odd.bin"), "wb") as f:
            f.write(b"\x01\x02\x03")
        open(self.scratch("empty.bin"), "wb").close()
        with open(self.scratch("garbage.bin"), "wb") as f:
            f.write(b"\xff" * 24)
        for path, message in [
            (Fixtures.path("profile_bad_kind.bin"),
             "invalid profile: unknown step kind: enum value 9 is not in the schema"),
            (self.scratch("odd.bin"), "invalid profile: the profile message has 3 bytes, not a whole number of 8-byte words"),
            (self.scratch("empty.bin"), "invalid profile: the profile message is empty"),
            (self.scratch("garbage.bin"), "not a profile message: "),
            (Fixtures.path("sample.qel"), "invalid profile: the root struct has 3 data words and 11 pointers "
                                          "where a profile's has 2 and 1: not a profile message"),
        ]:
            with self.subTest(path=os.path.basename(path)):
                self.refused("profile", path, contains=f"{path}: {message}")


class RunProfile(ToolTest):
    """The profile a run on the simulated device writes, and its trace-event form."""

    # The simulated device's cost model, in cycles of its 1 GHz clock.
    CLOCK = 10 ** 9
    PACKET_CYCLES = 1024 // 32  # 32 load packet bytes per cycle
    DOORBELL_CYCLES = 100
    HOST_CYCLES_PER_BYTE = 1

    def run_store(self, *options):
        with open(self.scratch("in.bin"), "wb") as f:
            f.write(bytes(range(24)))
        args = ["run", Fixtures.path("sample.qel"), "--simulate", "--echo", "--call", "store",
                "--input", "in.bin", "--output", "out.bin", "--tiles", "9", "--json", *options]
        status, out, err = run(*args, cwd=self.work)
        self.assertEqual((status, err), (0, ""), " ".join(args))
        return json.loads(out)

    def expected_cycles(self, report):
        """Per tile the cost model applied to what the run moved: (exchange, synchronization)."""
        call = report["call"]
        loads = {t["tile"]: t["packets"] * self.PACKET_CYCLES for t in report["load"]["tiles"]}
        doorbells = call["invocations"] * self.DOORBELL_CYCLES
        # Echo reaches each input slice and the output slice beside it once per
        # invocation; the first running tile serves the command.
        host = (call["bytes_in"] + call["bytes_out"]) * self.HOST_CYCLES_PER_BYTE
        first = min(loads)
        cycles = {t: (load + (host if t == first else 0), doorbells) for t, load in loads.items()}
        return cycles, max(loads.values()) + doorbells + host

    def test_profile_of_a_run_holds_the_cost_model_of_what_it_moved(self):
        report = self.run_store("--profile", "run.profile")
        self.assertEqual(report["call"]["invocations"], 3)
        cycles, total = self.expected_cycles(report)
        self.assertEqual(cycles, {3: (1 * 32 + 48, 300), 7: (6 * 32, 300)})  # the figures, spelled out
        profile = self.ok_json("profile", self.scratch("run.profile"))
        self.assertEqual((profile["clock_frequency"], profile["total_cycles"]), (self.CLOCK, total))
        self.assertEqual(total, 6 * 32 + 300 + 48)
        self.assertEqual(
            {t["physical_tile"]: (t["cycles"]["exchange"], t["cycles"]["synchronization"])
             for t in profile["tiles"]}, cycles)
        self.assertTrue(all(t["cycles"]["compute"] == t["cycles"]["idle"] == 0
                            for t in profile["tiles"]))
        self.assertEqual(self.ok("profile", self.scratch("run.profile")).splitlines()[0],
                         f"clock 1000000000 Hz, run of {total} cycles, 2 tiles")
        self.assert_no_leftovers(self.work, ["in.bin", "out.bin", "run.profile"])

        # Cap'n Proto's own tool reads the message with the schema: one sample per step.
        with open(self.scratch("run.profile"), "rb") as f:
            decoded = subprocess.run(
                [os.environ["QELPKG_CAPNP"], "decode", "-I", os.environ["QELPKG_CAPNP_INCLUDE"],
                 os.path.join(os.environ["QELPKG_SCHEMA_DIR"], "profile.capnp"), "Profile"],
                stdin=f, capture_output=True, check=True).stdout.decode()
        self.assertIn("clockFrequency = 1000000000", decoded)
        self.assertEqual(decoded.count('name = "load"'), 2)
        self.assertEqual(decoded.count('name = "doorbell"'), 2)
        self.assertEqual(decoded.count('name = "host transfer"'), 1)

    def test_trace_has_one_track_per_tile_and_one_event_per_sample(self):
        self.run_store("--profile", "run.profile")
        trace_path = self.scratch("run.json")
        self.ok("profile", self.scratch("run.profile"), "--trace", trace_path)
        with open(trace_path, encoding="utf-8") as f:
            text = f.read()
        self.assert_golden("profile_trace.json", text)
        trace = json.loads(text)
        events = trace["traceEvents"]
        meta = [(e["name"], e.get("tid"), e["args"]) for e in events if e["ph"] == "M"]
        self.assertEqual(meta, [
            ("process_name", None, {"name": "tiles (clock 1000000000 Hz)"}),
            ("thread_name", 3, {"name": "tile 3"}), ("thread_sort_index", 3, {"sort_index": 3}),
            ("thread_name", 7, {"name": "tile 7"}), ("thread_sort_index", 7, {"sort_index": 7})])
        spans = [e for e in events if e["ph"] == "X"]
        self.assertEqual(len(spans), len(events) - len(meta))
        self.assertTrue(all(e["pid"] == 1 for e in events))
        # ts and dur in microseconds: at 1 GHz a cycle is 0.001 us.
        got = [(e["tid"], e["name"], e["cat"], round(e["ts"] * 1000), round(e["dur"] * 1000),
                e["args"]["cycles"]) for e in spans]
        self.assertEqual(got, [
            (3, "load", "exchange", 0, 32, 32),
            (3, "doorbell", "synchronization", 192, 300, 300),
            (3, "host transfer", "exchange", 492, 48, 48),
            (7, "load", "exchange", 0, 192, 192),
            (7, "doorbell", "synchronization", 192, 300, 300)])
        self.assertEqual(spans[0]["args"]["cost"], "32 load packet bytes per cycle")
        self.assertEqual(trace["otherData"], {"clock_frequency": self.CLOCK, "total_cycles": 540})
        for tile in (3, 7):  # per track the spans follow one another
            track = [e for e in spans if e["tid"] == tile]
            for before, after in zip(track, track[1:]):
                self.assertLessEqual(before["ts"] + before["dur"], after["ts"] + 1e-9)

        # A profile of another producer converts too: names, kinds and the step's fields.
        self.ok("profile", Fixtures.path("profile.bin"), "--trace", trace_path)
        with open(trace_path, encoding="utf-8") as f:
            spans = [e for e in json.load(f)["traceEvents"] if e["ph"] == "X"]
        report = self.ok_json("profile", Fixtures.path("profile.bin"))
        self.assertEqual(len(spans), sum(t["samples"] for t in report["tiles"]))
        for tile in report["tiles"]:
            for kind, cycles in tile["cycles"].items():
                self.assertEqual(sum(e["args"]["cycles"] for e in spans
                                     if e["tid"] == tile["physical_tile"] and e["cat"] == kind),
                                 cycles)

    def test_refusals_write_nothing(self):
        with open(self.scratch("in.bin"), "wb") as f:
            f.write(bytes(24))
        os.mkdir(self.scratch("dir"))
        base = ["run", Fixtures.path("sample.qel"), "--echo", "--call", "store",
                "--input", self.scratch("in.bin"), "--output", self.scratch("out.bin")]
        for args, status, message in [
            (base + ["--device", "unix:/nonexistent#0", "--profile", self.scratch("p")], 2,
             "--profile needs --simulate: a device server's device reports no cycle counts"),
            (base + ["--simulate", "--profile", self.scratch("dir")], 1, "not a regular file"),
            (base + ["--simulate", "--profile", "-"], 2, "--profile needs a file"),
            (base + ["--simulate", "--tiles", "4", "--profile", self.scratch("p")], 1,
             "load: invalid input"),
            (base + ["--simulate", "--profile", self.scratch("in.bin")], 1,
             "the output is the input file itself"),
        ]:
            with self.subTest(args=args[-3:]):
                self.refused(*args, status=status, contains=message)
                self.assert_no_leftovers(self.work, ["in.bin", "dir"])
        self.refused("profile", Fixtures.path("profile_bad_kind.bin"), "--trace", self.scratch("t.json"),
                     contains="unknown step kind")
        self.refused("profile", Fixtures.path("profile.bin"), "--trace", Fixtures.path("profile.bin"),
                     contains="the output is the input profile itself")
        self.refused("profile", Fixtures.path("profile.bin"), "--trace", "-", status=2,
                     contains="--trace needs a file")
        self.assert_no_leftovers(self.work, ["in.bin", "dir"])


if __name__ == "__main__":
    unittest.main()
