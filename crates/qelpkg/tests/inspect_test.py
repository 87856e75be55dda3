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

    def test_info_json(self):
        info = self.ok_json("info", Fixtures.path("sample.qel"))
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


class Plan(ToolTest):
    def test_plan_text(self):
        self.assert_golden("plan.txt", self.ok("plan", Fixtures.path("sample.qel")))

    def test_plan_json_and_call_filter(self):
        plan = self.ok_json("plan", Fixtures.path("sample.qel"), "--call", "fetch")
        self.assertEqual(len(plan["calls"]), 1)
        call = plan["calls"][0]
        self.assertTrue(call["reuses_storage"])
        self.assertEqual(call["inputs"]["batches"], [{"start": 0, "end": 2, "bytes": 20},
                                                     {"start": 2, "end": 5, "bytes": 30}])
        self.assertTrue(call["outputs"]["legacy"])
        self.assertEqual(call["pages"], [{"page": 2, "input_bytes": 50, "output_bytes": 4}])
        self.refused("plan", Fixtures.path("sample.qel"), "--call", "nope", contains='no host call is named "nope"')


if __name__ == "__main__":
    unittest.main()
