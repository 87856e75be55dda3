"""Hostile inputs: every command refuses them cleanly."""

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


class HostileFiles(ToolTest):
    def test_fuzz_corpus_never_crashes_verify_or_info(self):
        corpus = os.environ["QELPKG_FUZZ_CORPUS"]
        for name in sorted(os.listdir(corpus)):
            for command in ["verify", "info", "dump", "plan"]:
                with self.subTest(name=name, command=command):
                    status, _, err = run(command, os.path.join(corpus, name))
                    self.assertIn(status, (0, 1), err)
                    if status == 1:
                        self.assertTrue(ERROR_LINE.fullmatch(err), err)

    def test_mutated_packages_never_crash(self):
        with open(Fixtures.path("sample.qel"), "rb") as f:
            original = f.read()
        path = self.scratch("mutated.qel")
        for at in range(0, len(original), 24):
            data = bytearray(original)
            data[at] ^= 0xff
            with open(path, "wb") as f:
                f.write(data[: len(data) - (at % 3) * 8])
            for command in ["verify", "info", "profile"]:
                status, _, err = run(command, path)
                self.assertIn(status, (0, 1), f"{command} at byte {at}: {err}")

    def test_deeply_nested_json_is_refused(self):
        # Nested a hundred thousand deep, a value overflowed the stack when it was copied (a
        # later field of its object) or printed in an error (a mistyped field).
        blobs = self.scratch("blobs")
        self.ok("dump", Fixtures.path("sample.qel"), "--blobs", blobs)
        deep = "[" * 100000 + "]" * 100000
        elf_tile = '"elf": "tile.elf", "command_address": 0, "diagnostic_address": 0'
        cases = [
            ("pack", '{"host_exchange": %s, "blobs": [], "tiles": []}' % deep),
            ("pack", '{"blobs": [], "tiles": [], "host_exchange": {"startup_mark": %s}}' % deep),
            ("build", '{"tiles": [{"physical_tile": %s, %s}]}' % (deep, elf_tile)),
            ("build", '{"tiles": [{%s, "physical_tile": %s}]}' % (elf_tile, deep)),
        ]
        for command, text in cases:
            with self.subTest(command=command, text=text[:70]):
                path = self.scratch("deep.json")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                args = [path, "--blobs", blobs] if command == "pack" else [path]
                self.refused(command, *args, "-o", self.scratch("out.qel"),
                             contains="deep.json: arrays and objects nest more than 64 deep")
                self.assertFalse(os.path.exists(self.scratch("out.qel")))
        # Within the limit the records' own checks answer; brackets in strings do not count.
        with open(self.scratch("shallow.json"), "w", encoding="utf-8") as f:
            f.write('{"blobs": [], "tiles": [], "host_exchange": {"startup_mark": %s}}'
                    % ("[" * 60 + "]" * 60))
        self.refused("pack", self.scratch("shallow.json"), "--blobs", blobs, "-o",
                     self.scratch("out.qel"), contains="host_exchange.startup_mark: expected")
        dump = json.loads(self.ok("dump", Fixtures.path("sample.qel")))
        dump.update(digest=None, compiler_version='[{"' * 1000)
        with open(self.scratch("brackets.json"), "w", encoding="utf-8") as f:
            json.dump(dump, f)
        self.ok("pack", self.scratch("brackets.json"), "--blobs", blobs, "-o", self.scratch("b.qel"))
        self.assertEqual(json.loads(self.ok("dump", self.scratch("b.qel")))["compiler_version"],
                         '[{"' * 1000)


if __name__ == "__main__":
    unittest.main()
