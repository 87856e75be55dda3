"""extract: a tile's image, its load packets, one blob."""

import hashlib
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


class Extract(ToolTest):
    def test_tile_image_frames_and_blob(self):
        package = Fixtures.path("sample.qel")
        self.ok("extract", package, "--tile", "3", "-o", self.scratch("t3.bin"))
        with open(self.scratch("t3.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(4, 20)) + bytes(16) + bytes(range(40, 48)) + bytes(4))
        self.ok("extract", package, "--tile", "7", "--frames", "-o", self.scratch("t7.frames"))
        with open(self.scratch("t7.frames"), "rb") as f:
            frames = f.read()
        self.assertEqual(len(frames), 6 * 1024)  # 5000 bytes in 992-byte payloads
        self.assertEqual(frames[4:8], (7).to_bytes(4, "little"))
        self.assertEqual(frames[5 * 1024 + 8:5 * 1024 + 12], (0x08000000).to_bytes(4, "little"))
        digest = json.loads(self.ok("dump", package))["blobs"][0]["digest"]
        self.ok("extract", package, "--blob", digest, "-o", self.scratch("blob.bin"))
        with open(self.scratch("blob.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(64)))
        self.assert_no_leftovers(self.work, ["t3.bin", "t7.frames", "blob.bin"])

    def test_output_through_a_symlink_replaces_its_target_and_keeps_the_mode(self):
        target = self.scratch("image.bin")
        with open(target, "wb") as f:
            f.write(b"old")
        os.chmod(target, 0o600)
        os.symlink("image.bin", self.scratch("link.bin"))
        self.ok("extract", Fixtures.path("sample.qel"), "--tile", "3", "-o", self.scratch("link.bin"))
        self.assertTrue(os.path.islink(self.scratch("link.bin")))
        with open(target, "rb") as f:
            self.assertEqual(len(f.read()), 44)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)
        self.assert_no_leftovers(self.work, ["image.bin", "link.bin"])

    def test_refusals_leave_nothing(self):
        package = Fixtures.path("sample.qel")
        self.refused("extract", package, "--tile", "9", "-o", self.scratch("x"), contains="no tile image has physical tile 9")
        self.refused("extract", package, "--blob", "0" * 64, "-o", self.scratch("x"), contains="no blob has digest")
        self.refused("extract", package, "--tile", "3", "-o", os.path.join(self.work, "no", "dir", "x"),
                     contains="No such file or directory")
        self.assert_no_leftovers(self.work, [])
        # A FIFO (or /dev/null) stays as it is; renaming over it put a regular file there.
        os.mkfifo(self.scratch("fifo"))
        for args in [["extract", package, "--tile", "3"], ["seal", package]]:
            with self.subTest(command=args[0]):
                self.refused(*args, "-o", self.scratch("fifo"), contains="is not a regular file")
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.scratch("fifo")).st_mode))
        self.assert_no_leftovers(self.work, ["fifo"])

    def packed(self, name, edit):
        """sample.qel with `edit` applied to its dump, packed without the consistency checks."""
        blobs = self.scratch("blobs")
        dump = json.loads(self.ok("dump", Fixtures.path("sample.qel"), "--blobs", blobs))
        dump["digest"] = None
        edit(dump)
        with open(self.scratch(name + ".json"), "w", encoding="utf-8") as f:
            json.dump(dump, f)
        path = self.scratch(name)
        self.ok("pack", "--no-validate", self.scratch(name + ".json"), "--blobs", blobs, "-o", path)
        return path

    def test_image_bytes_are_those_the_load_packets_carry(self):
        # The packets are cut from the library's assembled image; the image file is written
        # segment by segment. Both agree for images in address order and for segments out of
        # order that overlap, where the later one wins.
        def reorder(dump):
            segments = dump["tiles"][0]["segments"]
            segments.reverse()
            segments[0].update(address=520, memory_size=40)  # covers the other segment's bytes
        for package in [Fixtures.path("sample.qel"), self.packed("reordered.qel", reorder)]:
            for tile in [3, 7]:
                with self.subTest(package=os.path.basename(package), tile=tile):
                    self.ok("extract", package, "--tile", str(tile), "-o", self.scratch("image"))
                    self.ok("extract", package, "--tile", str(tile), "--frames", "-o", self.scratch("frames"))
                    with open(self.scratch("image"), "rb") as f:
                        image = f.read()
                    with open(self.scratch("frames"), "rb") as f:
                        frames = f.read()
                    payload = b"".join(frames[at + 16:at + 1008] for at in range(0, len(frames), 1024))
                    self.assertEqual(payload[:len(image)], image)
                    self.assertEqual(payload[len(image):], bytes(len(payload) - len(image)))
        with open(self.scratch("image"), "rb") as f:  # tile 7 of the reordered package
            self.assertEqual(len(f.read()), 5000)

    def test_wide_address_span_is_written_sparsely(self):
        # Two small segments 288 MiB apart: the file has the whole span, its disk blocks
        # only the segments' bytes; the standard output takes it only when asked.
        wide = self.packed("wide.qel", lambda d: d["tiles"][0]["segments"][1].update(address=0x12000000))
        image = self.scratch("image")
        line = self.ok("extract", wide, "--tile", "3", "-o", image)
        size = 0x12000000 + 12 - 512
        self.assertEqual(os.stat(image).st_size, size)
        self.assertLess(os.stat(image).st_blocks * 512, 1 << 20)
        digest = hashlib.sha256()
        with open(image, "rb") as f:
            self.assertEqual(f.read(16), bytes(range(4, 20)))
            f.seek(size - 12)
            self.assertEqual(f.read(), bytes(range(40, 48)) + bytes(4))
            f.seek(0)
            for chunk in iter(lambda: f.read(1 << 24), b""):
                digest.update(chunk)
        self.assertEqual(line, f"wrote {image} {digest.hexdigest()}\n")
        for args in [["-o", "-"], ["--frames", "-o", self.scratch("frames")]]:
            with self.subTest(args=args):
                what = "cut into load packets" if "--frames" in args else "written to a stream"
                result = subprocess.run([QELPKG, "extract", wide, "--tile", "3", *args],
                                        capture_output=True, timeout=60)
                status, out, err = result.returncode, result.stdout, result.stderr.decode()
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err, f"qelpkg: error: {wide}: the image of tile 3 has {size} bytes, "
                                      f"more than the 268435456 {what} without --allow-large\n")
        self.assert_no_leftovers(self.work, ["blobs", "wide.qel", "wide.qel.json", "image"])

    def test_output_that_is_the_input_package_is_refused(self):
        package = self.scratch("app.qel")
        shutil.copyfile(Fixtures.path("sample.qel"), package)
        os.symlink("app.qel", self.scratch("link.qel"))
        os.link(package, self.scratch("hard.qel"))
        with open(package, "rb") as f:
            original = f.read()
        for output in ["app.qel", "link.qel", "hard.qel"]:
            with self.subTest(output=output):
                self.refused("extract", package, "--tile", "3", "-o", self.scratch(output),
                             contains=f"{self.scratch(output)}: the output is the input package itself")
        # The standard output appending to the package is the package too.
        with open(package, "ab") as out:
            result = subprocess.run([QELPKG, "extract", package, "--tile", "3", "-o", "-"],
                                    stdout=out, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "qelpkg: error: standard output: the output is the input package itself\n"))
        with open(package, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assert_no_leftovers(self.work, ["app.qel", "link.qel", "hard.qel"])


if __name__ == "__main__":
    unittest.main()
