"""verify: the ok line, its JSON form and its refusals."""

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


class Verify(ToolTest):
    def test_ok_line_and_json(self):
        digest = self.ok("digest", Fixtures.path("sample.qel")).strip()
        self.assertEqual(self.ok("verify", Fixtures.path("sample.qel")), f"ok {digest}\n")
        self.assertEqual(self.ok_json("verify", Fixtures.path("sample.qel")),
                         {"format": 1, "ok": True, "digest": digest, "validated": True,
                          "strict": False, "signature_verified": False})

    def test_refusals(self):
        self.refused("verify", Fixtures.path("invalid.qel"),
                     contains="invalid.qel: invalid package: segment at address 512 of tile 3 names blob 5")
        self.refused("verify", self.scratch("missing.qel"), contains="No such file or directory")
        self.refused("verify", self.work, contains="not a regular file")
        fifo = self.scratch("pipe.qel")
        os.mkfifo(fifo)
        self.refused("verify", fifo, contains="not a regular file")
        # Inspection only: the records' consistency is not checked.
        self.assertTrue(self.ok("verify", "--no-validate", Fixtures.path("invalid.qel")).startswith("ok "))

    def test_refusal_as_json(self):
        status, out, err = run("verify", "--json", Fixtures.path("invalid.qel"))
        self.assertEqual(status, 1)
        self.assertTrue(ERROR_LINE.fullmatch(err))
        report = json.loads(out)
        self.assertEqual(report["format"], 1)
        self.assertFalse(report["ok"])
        self.assertIn("names blob 5", report["error"])

    def test_flipped_blob_byte_is_refused(self):
        with open(Fixtures.path("raw.qel"), "rb") as f:
            data = bytearray(f.read())
        at = data.find(bytes(range(64)))
        self.assertGreater(at, 0)
        data[at + 10] ^= 1
        with open(self.scratch("flipped.qel"), "wb") as f:
            f.write(data)
        flipped = self.scratch("flipped.qel")
        self.refused("verify", flipped, contains="blob 0 has content digest")
        # info reads the records alone unless told to verify; extract verifies what it writes.
        self.assertEqual(self.ok_json("info", flipped)["blobs"]["count"], 2)
        self.refused("info", "--verify", flipped, contains="blob 0 has content digest")
        digest = self.ok_json("info", flipped)["blob_list"][0]["digest"]
        self.refused("extract", flipped, "--blob", digest, "-o", self.scratch("blob.bin"),
                     contains="blob 0 has content digest")
        self.assertFalse(os.path.exists(self.scratch("blob.bin")))


    def test_expect(self):
        package = Fixtures.path("sample.qel")
        digest = self.ok("digest", package).strip()
        self.assertEqual(self.ok("verify", package, "--expect", digest.upper()), f"ok {digest}\n")
        other = self.ok("digest", Fixtures.path("other.qel")).strip()
        err = self.refused("verify", package, "--expect", other)
        self.assertIn(f"the application digest is {digest}, not the expected {other}", err)
        for bad in ["abc", digest[:-1] + "g", digest + "0"]:
            self.refused("verify", package, "--expect", bad, status=2, contains="64 hex digits")

    def test_strict_refuses_what_the_digest_does_not_cover(self):
        package = Fixtures.path("sample.qel")
        digest = self.ok("digest", package).strip()
        self.assertEqual(self.ok("verify", "--strict", package), f"ok {digest}\n")
        with open(package, "rb") as f:
            original = f.read()
        producer = original.find(b"qel_package ")
        self.assertGreater(producer, 0)
        end = producer + len(f"qel_package {VERSION}")
        cases = [
            ("producer", producer + 1, "the package's producer is \"q" + chr(ord("e") ^ 1)),
            ("padding after producer", end + 1, "(padding after producer)"),
        ]
        self.assertNotEqual((end + 1) % 8, 0, "the producer's last word has padding")
        for name, offset, refusal in cases:
            with self.subTest(name):
                changed = bytearray(original)
                changed[offset] ^= 1
                path = self.scratch("changed.qel")
                with open(path, "wb") as f:
                    f.write(changed)
                # The digest holds, so plain verify passes; --strict does not.
                self.assertEqual(self.ok("verify", path), f"ok {digest}\n")
                err = self.refused("verify", "--strict", path, contains=refusal)
                self.assertIn(f"byte {offset}", err)

    def test_message_without_digest_points_to_seal(self):
        import hashlib
        text = ('(formatVersion = 1, producer = "by hand", compilerVersion = "hand 1",'
                ' totalBlobSize = 4, largestBlobSize = 4,'
                ' blobs = [(codec = raw, size = 4, digest = 0x"%s", data = 0x"01020304")],'
                ' hostExchange = (pages = [(index = 0, size = 16)]))'
                % hashlib.sha256(bytes([1, 2, 3, 4])).hexdigest())
        result = subprocess.run(
            [os.environ["QELPKG_CAPNP"], "encode", "-I", os.environ["QELPKG_CAPNP_INCLUDE"],
             os.path.join(os.environ["QELPKG_SCHEMA_DIR"], "application.capnp"), "Application"],
            input=text.encode(), capture_output=True, check=True)
        message = self.scratch("hand.bin")
        with open(message, "wb") as f:
            f.write(result.stdout)
        err = self.refused("verify", message, contains="`qelpkg seal IN -o OUT` makes it a package")
        self.assertNotIn("ReadOptions", err)
        # A fault besides the missing digest is reported as the library says it.
        broken = bytearray(result.stdout)
        broken[broken.find(bytes([1, 2, 3, 4]))] ^= 1
        with open(message, "wb") as f:
            f.write(broken)
        self.refused("verify", message, contains="blob 0 has content digest")


if __name__ == "__main__":
    unittest.main()
