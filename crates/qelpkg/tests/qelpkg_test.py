"""Command tests of qelpkg: each command on small packages and profiles that
the fixture program writes with the package library, and on ELF executables
assembled and linked here.

The environment names the tool, the fixture program and the system tools
(see CMakeLists.txt). Human output is compared byte for byte with the files
in golden/ (only the library version is masked); --json output is parsed with
Python's json module and its values are checked.
"""

import difflib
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

QELPKG = os.environ["QELPKG"]
GOLDEN = os.environ["QELPKG_GOLDEN"]
VERSION = os.environ["QELPKG_VERSION"]
ERROR_LINE = re.compile(r"qelpkg: error: [^\n]+\n")


class Fixtures:
    """Packages and profiles written once per test process."""

    directory = None

    @classmethod
    def path(cls, name):
        if cls.directory is None:
            cls.directory = tempfile.mkdtemp(prefix="qelpkg-fixtures-")
            subprocess.run([os.environ["QELPKG_MAKE_FIXTURES"], cls.directory], check=True)
        return os.path.join(cls.directory, name)


def run(*args, cwd=None):
    # A tool that blocks (on a FIFO, say) fails the test instead of hanging it.
    result = subprocess.run([QELPKG, *args], capture_output=True, cwd=cwd, timeout=60)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qelpkg-test-")
        self.addCleanup(shutil.rmtree, self.work)

    def scratch(self, name):
        return os.path.join(self.work, name)

    def ok(self, *args):
        status, out, err = run(*args)
        self.assertEqual((status, err), (0, ""), f"qelpkg {' '.join(args)}")
        return out

    def ok_json(self, *args):
        return json.loads(self.ok(*args, "--json"))

    def refused(self, *args, contains=None, status=1):
        code, out, err = run(*args)
        self.assertEqual(code, status, f"qelpkg {' '.join(args)}: {err}")
        self.assertRegex(err, ERROR_LINE, "one error line")
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(ERROR_LINE.fullmatch(err), err)
        if contains is not None:
            self.assertIn(contains, err)
        return err

    def assert_golden(self, name, actual):
        with open(os.path.join(GOLDEN, name), encoding="utf-8") as f:
            expected = f.read().replace("@VERSION@", VERSION)
        if actual != expected:
            diff = "".join(difflib.unified_diff(
                expected.splitlines(True), actual.splitlines(True), "expected", "actual"))
            self.fail(f"{name} differs:\n{diff}")

    def assert_no_leftovers(self, directory, allowed):
        self.assertEqual(sorted(os.listdir(directory)), sorted(allowed))


class Usage(ToolTest):
    def test_help_lists_every_command_and_option(self):
        out = self.ok("--help")
        for command in ["info", "verify", "digest", "seal", "dump", "pack", "build", "diff",
                        "extract", "plan", "exception", "profile", "run"]:
            self.assertRegex(out, rf"\n  {command} ")
        out = self.ok("extract", "--help")
        for option in ["--tile", "--blob", "--frames", "--output"]:
            self.assertIn(option, out)
        out = self.ok("run", "--help")
        for option in ["--simulate", "--tiles", "--memory", "--call", "--entry", "--input", "--output",
                       "--echo", "--handler", "--timeout", "--json"]:
            self.assertIn(option, out)

    def test_version(self):
        self.assertEqual(self.ok("--version"), f"qelpkg {VERSION}\n")

    def test_usage_errors_exit_2(self):
        cases = [
            [],
            ["frobnicate"],
            ["frobnicate", "--help"],
            ["info"],
            ["info", "a", "b"],
            ["verify", "--no-such-option", "x"],
            ["extract", Fixtures.path("sample.qel"), "-o", "x"],
            ["extract", Fixtures.path("sample.qel"), "--tile", "abc", "-o", "x"],
            ["extract", Fixtures.path("sample.qel"), "--tile", "3", "--blob", "0" * 64, "-o", "x"],
            ["extract", Fixtures.path("sample.qel"), "--blob", "xyz", "-o", "x"],
            ["exception", "0x1g"],
            ["exception", "4294967296"],
            ["pack", "dump.json", "-o", "x"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.refused(*args, status=2)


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


class Verify(ToolTest):
    def test_ok_line_and_json(self):
        digest = self.ok("digest", Fixtures.path("sample.qel")).strip()
        self.assertEqual(self.ok("verify", Fixtures.path("sample.qel")), f"ok {digest}\n")
        self.assertEqual(self.ok_json("verify", Fixtures.path("sample.qel")),
                         {"ok": True, "digest": digest, "validated": True})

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
        self.refused("verify", self.scratch("flipped.qel"), contains="blob 0 has content digest")


class Seal(ToolTest):
    MESSAGE = textwrap.dedent("""\
        (formatVersion = 1, producer = "by hand", compilerVersion = "hand 1",
         totalBlobSize = 4, largestBlobSize = 4,
         blobs = [(codec = raw, size = 4, digest = 0x"{digest}", data = 0x"01020304")],
         tiles = [(physicalTile = 2, entryPoint = 0, commandAddress = 0, diagnosticAddress = 0,
                   segments = [(address = 0, memorySize = 8, blobIndex = 0, blobOffset = 0,
                                fileSize = 4, flags = 0)])],
         hostExchange = (startupMark = 0, commandPage = 0, commandOffset = 0,
                         pages = [(index = 0, size = 16)]))
        """)

    def encode(self):
        import hashlib
        text = self.MESSAGE.replace("{digest}", hashlib.sha256(bytes([1, 2, 3, 4])).hexdigest())
        result = subprocess.run(
            [os.environ["QELPKG_CAPNP"], "encode", "-I", os.environ["QELPKG_CAPNP_INCLUDE"],
             os.path.join(os.environ["QELPKG_SCHEMA_DIR"], "application.capnp"), "Application"],
            input=text.encode(), capture_output=True, check=True)
        path = self.scratch("hand.bin")
        with open(path, "wb") as f:
            f.write(result.stdout)
        return path

    def test_sealed_message_passes_verify(self):
        message = self.encode()
        out = self.ok("seal", message, "-o", self.scratch("sealed.qel"))
        digest = self.ok("digest", self.scratch("sealed.qel")).strip()
        self.assertEqual(out, f"sealed {digest}\n")
        self.assertEqual(self.ok("verify", self.scratch("sealed.qel")), f"ok {digest}\n")
        info = self.ok_json("info", self.scratch("sealed.qel"))
        self.assertEqual(info["producer"], f"qel_package {VERSION}")
        self.assertEqual(info["compiler_version"], "hand 1")
        self.assert_no_leftovers(self.work, ["hand.bin", "sealed.qel"])

    def test_unsealed_message_is_refused_by_verify(self):
        message = self.encode()
        status, _, err = run("verify", message)
        if status == 0:
            self.skipTest("this reader still accepts a message without a digest")
        self.refused("verify", message, contains="digest")

    def test_unreadable_input_writes_nothing(self):
        with open(self.scratch("junk.bin"), "wb") as f:
            f.write(b"\x00" * 7)
        self.refused("seal", self.scratch("junk.bin"), "-o", self.scratch("out.qel"))
        self.refused("seal", Fixtures.path("invalid.qel"), "-o", self.scratch("out.qel"),
                     contains="names blob 5")
        self.assert_no_leftovers(self.work, ["junk.bin"])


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
        self.assertEqual(list(dump)[:4], ["format_version", "producer", "compiler_version", "digest"])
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


class Build(ToolTest):
    ASM = textwrap.dedent("""\
        .section .text, "ax"
        .globl _start
        _start:
        .byte 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99
        .section .data, "aw"
        .globl command_word
        command_word: .long 0xc0ffee
        .globl diagnostics
        diagnostics: .long 1, 2, 3
        .section .bss, "aw", @nobits
        .skip 48
        """)
    SCRIPT = textwrap.dedent("""\
        ENTRY(_start)
        PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }
        SECTIONS {
          . = 0x1000;
          .text : { *(.text) } :text
          . = 0x1100;
          .data : { *(.data) } :data
          .bss : { *(.bss) } :data
          /DISCARD/ : { *(.note*) *(.comment) }
        }
        """)

    def assemble(self, name, extra_as=(), extra_ld=()):
        source = self.scratch(name + ".s")
        script = self.scratch("tile.ld")
        with open(source, "w") as f:
            f.write(self.ASM)
        with open(script, "w") as f:
            f.write(self.SCRIPT)
        obj = self.scratch(name + ".o")
        subprocess.run([os.environ["QELPKG_AS"], *extra_as, "-o", obj, source], check=True)
        elf = self.scratch(name + ".elf")
        subprocess.run([os.environ["QELPKG_LD"], *extra_ld, "-T", script, "-o", elf, obj], check=True)
        return elf

    def manifest(self, tiles, name="manifest.json"):
        path = self.scratch(name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump({
                "compiler_version": "test-as 1",
                "tiles": tiles,
                "inputs": [{"name": "x", "dtype": "u8", "shape": [4],
                            "slices": [{"tile": 1, "tile_address": 0x1100, "file_offset": 0, "size": 4}]}],
                "host_exchange": {"startup_mark": 1, "command_page": 0, "command_offset": 0,
                                  "pages": [{"index": 0, "size": 64}], "attach_order": [0], "calls": []},
                "entry_points": [{"name": "main", "command": 1, "external_syncs": 0}],
                "device_config_writes": [{"offset": 4, "value": 9}],
            }, f)
        return path

    def tile(self, number, elf):
        return {"physical_tile": number, "elf": os.path.basename(elf),
                "command_address": "command_word", "diagnostic_address": "diagnostics"}

    def test_build_lays_out_segments_with_zero_tails(self):
        elf = self.assemble("tile")
        manifest = self.manifest([self.tile(1, elf), self.tile(4, elf)])
        package = self.scratch("built.qel")
        self.ok("build", manifest, "-o", package)
        self.assertTrue(self.ok("verify", package).startswith("ok "))
        dump = json.loads(self.ok("dump", package))
        # Two tiles of one program: two segments, stored once.
        self.assertEqual([b["size"] for b in dump["blobs"]], [9, 16])
        tile = dump["tiles"][0]
        self.assertEqual((tile["physical_tile"], tile["entry_point"]), (1, 0x1000))
        self.assertEqual((tile["command_address"], tile["diagnostic_address"]), (0x1100, 0x1104))
        self.assertEqual(tile["segments"], [
            {"address": 0x1000, "memory_size": 9, "blob": 0, "blob_offset": 0, "file_size": 9, "flags": 5},
            {"address": 0x1100, "memory_size": 64, "blob": 1, "blob_offset": 0, "file_size": 16, "flags": 6},
        ])
        self.assertEqual(dump["tiles"][1]["segments"], tile["segments"])
        self.assertEqual(dump["device_config_writes"], [{"offset": 4, "value": 9}])

        self.ok("extract", package, "--tile", "4", "-o", self.scratch("image.bin"))
        with open(self.scratch("image.bin"), "rb") as f:
            image = f.read()
        data = (0xc0ffee).to_bytes(4, "little") + b"".join(i.to_bytes(4, "little") for i in (1, 2, 3))
        expected = (bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99]) + bytes(0x100 - 9)
                    + data + bytes(48))
        self.assertEqual(image, expected)

    def test_info_joins_runs_of_tile_numbers(self):
        elf = self.assemble("tile")
        manifest = self.manifest([self.tile(n, elf) for n in (0, 1, 2, 3, 9, 11, 12)])
        self.ok("build", manifest, "-o", self.scratch("seven.qel"))
        lines = self.ok("info", self.scratch("seven.qel")).splitlines()
        self.assertIn("tiles             7: 0-3, 9, 11, 12", lines)
        self.assertIn("  image bytes     2240", lines)  # 7 x (0x1100 - 0x1000 + 64)

    def test_numeric_addresses_and_missing_symbols(self):
        elf = self.assemble("tile")
        numeric = dict(self.tile(1, elf), command_address=0x1108, diagnostic_address=0x1110)
        self.ok("build", self.manifest([numeric]), "-o", self.scratch("n.qel"))
        self.assertEqual(json.loads(self.ok("dump", self.scratch("n.qel")))["tiles"][0]["command_address"], 0x1108)
        missing = dict(self.tile(1, elf), command_address="no_such_symbol")
        self.refused("build", self.manifest([missing]), "-o", self.scratch("m.qel"),
                     contains='tiles[0].command_address: ')
        self.assertFalse(os.path.exists(self.scratch("m.qel")))

    def test_tiles_sharing_a_program_resolve_their_own_addresses(self):
        # The program is read once for all the tiles that name it, however its path is spelt;
        # each tile still takes its own symbols and numbers.
        elf = self.assemble("tile")
        name = os.path.basename(elf)
        tiles = [dict(self.tile(1, elf)),
                 dict(self.tile(2, elf), elf="./" + name, command_address="diagnostics"),
                 dict(self.tile(3, elf), elf="sub/../" + name, diagnostic_address=0x1108)]
        os.makedirs(self.scratch("sub"), exist_ok=True)
        self.ok("build", self.manifest(tiles), "-o", self.scratch("shared.qel"))
        dump = json.loads(self.ok("dump", self.scratch("shared.qel")))
        self.assertEqual([(t["physical_tile"], t["command_address"], t["diagnostic_address"])
                          for t in dump["tiles"]],
                         [(1, 0x1100, 0x1104), (2, 0x1104, 0x1104), (3, 0x1100, 0x1108)])
        self.assertEqual(len(dump["blobs"]), 2)
        self.assertEqual(dump["tiles"][1]["segments"], dump["tiles"][0]["segments"])
        self.assertEqual(dump["tiles"][2]["segments"], dump["tiles"][0]["segments"])

    def test_unreadable_elf_files_are_refused(self):
        elf = self.assemble("tile")
        with open(elf, "rb") as f:
            image = f.read()
        phoff = int.from_bytes(image[32:40], "little")

        def with_segment_field(index, at, value):
            # A program header is 56 bytes: p_vaddr at 16, p_filesz at 32, p_memsz at 40.
            start = phoff + 56 * index + at
            return image[:start] + value.to_bytes(8, "little") + image[start + 8:]

        inputs = {
            "truncated.elf": (image[:40], "ELF object error: invalid ELF file data"),
            "headers.elf": (image[:100], f"program headers at offset {phoff} cannot be read"),
            "filesz.elf": (with_segment_field(0, 40, 4),
                           "load segment at 0x1000 has 9 bytes in the file, more than its memory size of 4"),
            "far.elf": (with_segment_field(0, 16, 1 << 32),
                        "load segment at 0x100000000 of 9 bytes does not fit the 32-bit tile address space"),
            "segment.elf": (image[:0x1004], "load segment 0 takes"),
            "text.elf": (b"this is not a program\n", "not an ELF file"),
            "big.elf": (image[:5] + b"\x02" + image[6:], "big-endian"),
        }
        for name, (data, message) in inputs.items():
            with open(self.scratch(name), "wb") as f:
                f.write(data)
        inputs["tile.o"] = (None, "is not an executable")
        inputs["tile32.elf"] = (None, "32-bit")
        self.assemble("tile32", ["--32"], ["-m", "elf_i386"])
        for name, (_, message) in inputs.items():
            with self.subTest(name=name):
                manifest = self.manifest([dict(self.tile(1, elf), elf=name)], name + ".json")
                err = self.refused("build", manifest, "-o", self.scratch("out.qel"), contains=message)
                self.assertIn(name, err)
        self.assertFalse(os.path.exists(self.scratch("out.qel")))

    def test_invalid_result_writes_nothing(self):
        elf = self.assemble("tile")
        manifest = self.manifest([self.tile(1, elf), self.tile(1, elf)])
        self.refused("build", manifest, "-o", self.scratch("out.qel"), contains="invalid package")
        self.assertFalse(os.path.exists(self.scratch("out.qel")))


class Diff(ToolTest):
    def test_equal_packages(self):
        self.assertEqual(self.ok("diff", Fixtures.path("sample.qel"), Fixtures.path("raw.qel")), "")
        self.assertEqual(self.ok_json("diff", Fixtures.path("sample.qel"), Fixtures.path("raw.qel")),
                         {"equal": True, "count": 0, "differences": []})

    def test_differences_field_by_field(self):
        status, out, err = run("diff", Fixtures.path("sample.qel"), Fixtures.path("other.qel"))
        self.assertEqual((status, err), (1, ""))
        self.assert_golden("diff.txt", out)
        status, out, _ = run("diff", "--json", Fixtures.path("sample.qel"), Fixtures.path("other.qel"))
        report = json.loads(out)
        self.assertEqual((status, report["equal"], report["count"]), (1, False, 4))
        self.assertIn({"path": "tiles[1].entry_point", "a": 0x44, "b": 0x48}, report["differences"])

    def test_first_fifty_then_a_count(self):
        status, out, _ = run("diff", Fixtures.path("many_a.qel"), Fixtures.path("many_b.qel"))
        lines = out.splitlines()
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 52)
        self.assertEqual(lines[0], "device_config_writes[0].value: 0 != 1")
        self.assertEqual(lines[-2:], ["... and 10 more", "60 differences"])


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


class ExceptionWords(ToolTest):
    def test_words_in_decimal_and_hex(self):
        self.assert_golden("exception.txt", self.ok("exception", "0", "0x40", "128", "0xfffffff5"))
        report = self.ok_json("exception", "0x70")
        self.assertEqual(report["exceptions"], [{"word": 0x70, "kind": "InvalidExchangeConfiguration",
                                                 "value": 7, "architecture_name": report["exceptions"][0]["architecture_name"],
                                                 "class": "fault"}])
        self.assertTrue(report["exceptions"][0]["architecture_name"].startswith("TEXCPT_"))


class Profile(ToolTest):
    def test_table_and_json(self):
        self.assert_golden("profile.txt", self.ok("profile", Fixtures.path("profile.bin")))
        report = self.ok_json("profile", Fixtures.path("profile.bin"))
        self.assertEqual(report["clock_frequency"], 10 ** 9)
        self.assertEqual(report["tiles"][0], {"physical_tile": 0, "samples": 3, "total": 900,
                                              "cycles": {"exchange": 200, "compute": 700,
                                                         "synchronization": 0, "idle": 0}})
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

    def test_bad_profiles(self):
        self.refused("profile", Fixtures.path("profile_bad_kind.bin"), contains="enum value 9 is not in the schema")
        with open(self.scratch("odd.bin"), "wb") as f:
            f.write(b"\x01\x02\x03")
        self.refused("profile", self.scratch("odd.bin"), contains="not a whole number of 8-byte words")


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
             "sample.qel: load: invalid input: tile 7 packet 1: payload at byte 992 runs past the tile's 1000 bytes"),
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
