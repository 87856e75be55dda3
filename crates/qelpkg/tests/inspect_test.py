"""info, digest and plan on the fixture packages."""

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


class Inspect(ToolTest):
    def test_info_table(self):
        self.assert_golden("info.txt", self.ok("info", Fixtures.path("sample.qel")))

    def test_tiles_and_blobs(self):
        # The package that fails validation shows a segment whose blob is missing.
        self.assert_golden("info_tiles.txt",
                           self.ok("info", "--tiles", "--blobs", Fixtures.path("invalid.qel")))
        tiles = self.ok("info", "--tiles", Fixtures.path("sample.qel"))
        self.assertTrue(tiles.startswith("tile 3: image 0x00000200, 44 bytes;"), tiles)
        self.assertNotIn("codec", tiles)
        blobs = self.ok("info", "--blobs", Fixtures.path("sample.qel")).splitlines()
        self.assertEqual([line.split()[1:] for line in blobs],
                         [["codec", "stored", "content", "ratio", "tiles"],
                          ["raw", "64", "64", "1.000", "3"], ["zstd", "24", "4096", "0.006", "7"]])

    def test_info_json(self):
        info = self.ok_json("info", Fixtures.path("sample.qel"))
        self.assertEqual(info["format"], 1)
        tile7 = info["tile_images"][1]
        self.assertEqual((tile7["physical_tile"], tile7["image_base"], tile7["image_bytes"]), (7, 0, 5000))
        self.assertEqual(tile7["segments"], [{"address": 0, "memory_size": 5000, "file_size": 4096, "flags": 0,
                                              "blob": 1, "blob_digest": info["blob_list"][1]["digest"],
                                              "blob_offset": 0}])
        self.assertEqual([(b["codec"], b["stored_bytes"], b["content_bytes"], b["tiles"]) for b in info["blob_list"]],
                         [("raw", 64, 64, [3]), ("zstd", blobs_zstd_stored(info), 4096, [7])])
        self.assertEqual(info["binding_regions"][2],
                         {"kind": "weight", "name": "w0", "dtype": "i8", "shape": [4, 4],
                          "slices": [{"tile": 3, "tile_address": 2048, "file_offset": 0, "size": 8},
                                     {"tile": 7, "tile_address": 256, "file_offset": 8, "size": 8}]})
        self.assertEqual(info["producer"], f"qel_package {VERSION}")
        self.assertEqual(info["format_version"], 1)
        self.assertEqual(info["compiler_version"], "qelc 4.2.0")
        self.assertEqual(info["digest"], self.ok("digest", Fixtures.path("sample.qel")).strip())
        blobs = info["blobs"]
        self.assertEqual((blobs["count"], blobs["content_bytes"]), (2, 4160))
        self.assertEqual(blobs["by_codec"]["raw"], {"count": 1, "content_bytes": 64, "stored_bytes": 64})
        self.assertEqual(blobs["by_codec"]["zstd"]["content_bytes"], 4096)
        self.assertLess(blobs["by_codec"]["zstd"]["stored_bytes"], 4096)
        self.assertAlmostEqual(blobs["ratio"], blobs["stored_bytes"] / 4160)
        self.assertEqual(info["tiles"], {"count": 2, "physical_tiles": [3, 7], "image_bytes": 44 + 5000})
        self.assertEqual(info["bindings"], {"inputs": 1, "outputs": 1, "weights": 1})
        self.assertEqual(info["host_exchange"], {"pages": 2, "calls": 2, "input_slices": 6,
                                                 "output_slices": 2, "attach_order": 2})
        self.assertEqual(info["entry_points"], {"count": 1, "names": ["main"]})
        self.assertEqual(info["device_config_writes"], 2)

    def test_info_shows_a_package_that_fails_validation(self):
        self.assertEqual(self.ok_json("info", Fixtures.path("invalid.qel"))["tiles"]["count"], 2)

    def test_digest_matches_between_commands(self):
        digest = self.ok("digest", Fixtures.path("sample.qel"))
        self.assertRegex(digest, r"^[0-9a-f]{64}\n$")
        self.assertEqual(self.ok_json("digest", Fixtures.path("sample.qel"))["digest"], digest.strip())


def blobs_zstd_stored(info):
    return info["blobs"]["by_codec"]["zstd"]["stored_bytes"]


class TerminalText(ToolTest):
    """Texts from a package reach the terminal with their controls made visible."""

    CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")

    def test_human_reports_escape_controls(self):
        hostile = Fixtures.path("hostile_text.qel")
        for args in [("info", hostile), ("plan", hostile), ("diff", Fixtures.path("sample.qel"), hostile),
                     ("plan", hostile, "--call", "\x1b[2Jx")]:
            with self.subTest(command=args[0]):
                _, out, err = run(*args)
                self.assertIsNone(self.CONTROLS.search(out + err), repr(out + err))
        info = self.ok("info", hostile)
        self.assertIn("compiler version       qelc\\x1b]0;owned\\x07 4.2\\x1b[2J\n", info)
        self.assertIn("  input im\\x0aage\\x7f  f32", info)
        self.assertIn("entry points           1: ma\\u{9b}in\n", info)
        self.assertIn("call fe\\x1b[31mtch: command 1", self.ok("plan", hostile))
        # The JSON form carries the texts themselves.
        self.assertEqual(self.ok_json("info", hostile)["compiler_version"], "qelc\x1b]0;owned\x07 4.2\x1b[2J")


class Plan(ToolTest):
    def test_plan_text(self):
        self.assert_golden("plan.txt", self.ok("plan", Fixtures.path("sample.qel")))

    def test_plan_json_and_call_filter(self):
        plan = self.ok_json("plan", Fixtures.path("sample.qel"), "--call", "fetch")
        self.assertEqual(len(plan["calls"]), 1)
        self.assertEqual(plan["format"], 1)
        call = plan["calls"][0]
        self.assertTrue(call["reuses_storage"])
        self.assertEqual(call["inputs"]["batches"], [{"start": 0, "end": 2, "bytes": 20},
                                                     {"start": 2, "end": 5, "bytes": 30}])
        self.assertTrue(call["outputs"]["legacy"])
        self.assertEqual(call["pages"], [{"page": 2, "input_bytes": 50, "output_bytes": 4}])
        self.refused("plan", Fixtures.path("sample.qel"), "--call", "nope", contains='no host call is named "nope"')


if __name__ == "__main__":
    unittest.main()
