"""dump and pack: the JSON form of a package and back, byte for byte."""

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


class DumpPack(ToolTest):
    def dump(self, name, blobs):
        out = self.ok("dump", Fixtures.path(name), "--blobs", blobs)
        with open(self.scratch(name + ".json"), "w", encoding="utf-8") as f:
            f.write(out)
        return json.loads(out)

    def test_dump_then_pack_is_byte_identical(self):
        blobs = self.scratch("blobs")
        for name in ["sample.qel", "raw.qel"]:
            with self.subTest(name=name):
                self.dump(name, blobs)
                packed = self.scratch(name + ".packed")
                self.ok("pack", self.scratch(name + ".json"), "--blobs", blobs, "-o", packed)
                with open(Fixtures.path(name), "rb") as a, open(packed, "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_extreme_values_survive_dump_and_pack(self):
        # Every readable package of the fuzz corpus (extreme values among them) goes through
        # dump and pack; its records come back unchanged, and packing is a fixed point.
        corpus = os.environ["QELPKG_FUZZ_CORPUS"]
        packed = 0
        for name in sorted(os.listdir(corpus)):
            source = os.path.join(corpus, name)
            blobs = self.scratch(name + ".blobs")
            status, out, _ = run("dump", "--no-validate", source, "--blobs", blobs)
            if status != 0:
                continue
            with self.subTest(name=name):
                records = json.loads(out)
                json_path = self.scratch(name + ".json")
                with open(json_path, "w", encoding="utf-8") as f:
                    f.write(out)
                first = self.scratch(name + ".1")
                self.ok("pack", "--no-validate", json_path, "--blobs", blobs, "-o", first)
                again = self.ok("dump", "--no-validate", first)
                for key in ["producer", "digest"]:
                    records.pop(key)
                again_records = json.loads(again)
                for key in ["producer", "digest"]:
                    again_records.pop(key)
                self.assertEqual(again_records, records)
                with open(json_path, "w", encoding="utf-8") as f:
                    f.write(again)
                second = self.scratch(name + ".2")
                self.ok("pack", "--no-validate", json_path, "--blobs", blobs, "-o", second)
                with open(first, "rb") as a, open(second, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                packed += 1
        self.assertGreaterEqual(packed, 2, "the corpus holds readable packages")

    def test_dump_holds_every_record_and_blob(self):
        blobs = self.scratch("blobs")
        dump = self.dump("sample.qel", blobs)
        self.assertEqual(list(dump)[:5], ["format", "format_version", "producer", "compiler_version", "digest"])
        self.assertEqual(dump["format"], 1)
        self.assertEqual([b["codec"] for b in dump["blobs"]], ["raw", "zstd"])
        self.assertEqual(sorted(os.listdir(blobs)), sorted(b["digest"] for b in dump["blobs"]))
        with open(os.path.join(blobs, dump["blobs"][0]["digest"]), "rb") as f:
            self.assertEqual(f.read(), bytes(range(64)))
        self.assertEqual(dump["tiles"][0]["segments"][1],
                         {"address": 544, "memory_size": 12, "blob": 0, "blob_offset": 40,
                          "file_size": 8, "flags": 6})
        fetch = dump["host_exchange"]["calls"][0]
        self.assertEqual((fetch["name"], fetch["input_batch_ends"], len(fetch["inputs"])), ("fetch", [2, 5], 5))
        self.assertEqual(dump["device_config_writes"], [{"offset": 16, "value": 1}, {"offset": 20, "value": 2}])
        self.assertEqual(dump["weights"][0]["slices"][1],
                         {"tile": 7, "tile_address": 256, "file_offset": 8, "size": 8})

    def test_pack_refuses_tampered_inputs(self):
        blobs = self.scratch("blobs")
        dump = self.dump("sample.qel", blobs)
        name = dump["blobs"][0]["digest"]
        with open(os.path.join(blobs, name), "r+b") as f:
            f.write(b"\xff")
        self.refused("pack", self.scratch("sample.qel.json"), "--blobs", blobs, "-o", self.scratch("out.qel"),
                     contains="hashes to")
        with open(os.path.join(blobs, name), "ab") as f:
            f.write(b"\x00")
        self.refused("pack", self.scratch("sample.qel.json"), "--blobs", blobs, "-o", self.scratch("out.qel"),
                     contains="holds 65 bytes")
        self.assertFalse(os.path.exists(self.scratch("out.qel")))

    def test_pack_refuses_blob_sizes_before_reading_the_blobs(self):
        blobs = self.scratch("blobs")
        dump = self.dump("sample.qel", blobs)
        name = dump["blobs"][0]["digest"]
        # Above the most a blob holds, the declared size is refused without a file to read;
        # at it, the missing file is what is reported.
        os.remove(os.path.join(blobs, name))
        for size, message in [(536870912, "sample.qel.json: blobs[0].size: 536870912 bytes, more "
                                          "than the 536870911 a blob stored raw holds"),
                              (536870911, f"{name}: cannot read input file: No such file or directory")]:
            with self.subTest(size=size):
                edited = json.loads(json.dumps(dump))
                edited["blobs"][0]["size"] = size
                with open(self.scratch("sample.qel.json"), "w", encoding="utf-8") as f:
                    json.dump(edited, f)
                self.refused("pack", self.scratch("sample.qel.json"), "--blobs", blobs, "-o",
                             self.scratch("out.qel"), contains=message)
        # A blob file larger than declared is refused by its size (a sparse gigabyte here).
        with open(os.path.join(blobs, name), "wb") as f:
            f.truncate(1 << 30)
        with open(self.scratch("sample.qel.json"), "w", encoding="utf-8") as f:
            json.dump(dump, f)
        self.refused("pack", self.scratch("sample.qel.json"), "--blobs", blobs, "-o", self.scratch("out.qel"),
                     contains=f"{name}: holds 1073741824 bytes, but blobs[0] declares 64")
        self.assertFalse(os.path.exists(self.scratch("out.qel")))

    def test_pack_takes_the_dump_format_it_writes(self):
        blobs = self.scratch("blobs")
        dump = self.dump("sample.qel", blobs)
        for format, status in [(None, 0), (1, 0), (2, 1), ("1", 1)]:
            with self.subTest(format=format):
                edited = json.loads(json.dumps(dump))
                edited.pop("format")
                if format is not None:
                    edited["format"] = format
                with open(self.scratch("edited.json"), "w", encoding="utf-8") as f:
                    json.dump(edited, f)
                args = ["pack", self.scratch("edited.json"), "--blobs", blobs, "-o", self.scratch("out.qel")]
                if status == 0:
                    self.ok(*args)
                    with open(Fixtures.path("sample.qel"), "rb") as a, open(self.scratch("out.qel"), "rb") as b:
                        self.assertEqual(a.read(), b.read())
                else:
                    self.refused(*args, contains="edited.json: format: ")

    def test_pack_refuses_bad_json(self):
        blobs = self.scratch("blobs")
        dump = self.dump("sample.qel", blobs)
        edits = [
            ("tiles[0].segments[0].address: expected an unsigned 32-bit integer",
             lambda d: d["tiles"][0]["segments"][0].update(address=-1)),
            ("tiles[1].entry_point: expected an unsigned 32-bit integer, found 4294967296",
             lambda d: d["tiles"][1].update(entry_point=2 ** 32)),
            ("tiles[1].command_address: expected an unsigned 32-bit integer, found string\n",
             lambda d: d["tiles"][1].update(command_address="x" * 100000)),
            ("host_exchange.calls[0].nmae: unknown field",
             lambda d: d["host_exchange"]["calls"][0].update(nmae="x")),
            ("blobs[0].size: missing", lambda d: d["blobs"][0].pop("size")),
            ("the records have digest", lambda d: d.update(compiler_version="edited")),
            ("names blob 9", lambda d: (d.update(digest=None),
                                        d["tiles"][0]["segments"][0].update(blob=9))),
        ]
        for message, edit in edits:
            with self.subTest(message=message):
                edited = json.loads(json.dumps(dump))
                edit(edited)
                with open(self.scratch("edited.json"), "w", encoding="utf-8") as f:
                    json.dump(edited, f)
                self.refused("pack", self.scratch("edited.json"), "--blobs", blobs, "-o",
                             self.scratch("out.qel"), contains=message)
        with open(self.scratch("broken.json"), "w", encoding="utf-8") as f:
            f.write('{"tiles": [')
        self.refused("pack", self.scratch("broken.json"), "--blobs", blobs, "-o", self.scratch("out.qel"),
                     contains="parse error")
        self.assertFalse(os.path.exists(self.scratch("out.qel")))


if __name__ == "__main__":
    unittest.main()
