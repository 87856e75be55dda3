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


if __name__ == "__main__":
    unittest.main()
