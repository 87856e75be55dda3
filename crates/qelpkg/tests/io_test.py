"""Standard streams, the one-line reports of writing commands, their JSON
documents, and messages that name what failed."""

import hashlib
import json
import os
import pty
import subprocess
import unittest

from support import QELPKG, Fixtures, ToolTest, run

TERMINAL_REFUSAL = ("qelpkg: error: refusing to write binary data to a terminal; "
                    "use -o FILE or a pipe\n")


def tool(*args, stdin=None, stdout=subprocess.PIPE, input=None):
    """Runs the tool with the given standard streams; returns (status, stdout bytes, stderr)."""
    result = subprocess.run([QELPKG, *args], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                            input=input, timeout=60)
    return result.returncode, result.stdout, result.stderr.decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DumpAndBlobs:
    """A dump of sample.qel and its blob directory inside a test's scratch directory."""

    @staticmethod
    def make(test):
        blobs = test.scratch("blobs")
        out = test.ok("dump", Fixtures.path("sample.qel"), "--blobs", blobs)
        path = test.scratch("sample.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(out)
        return path, blobs, json.loads(out)


class StandardStreams(ToolTest):
    def test_dash_and_dev_stdin_read_the_standard_input(self):
        package = Fixtures.path("sample.qel")
        data = read(package)
        for args in [["verify"], ["digest"], ["info", "--json"], ["dump"], ["plan"],
                     ["extract", "--tile", "3", "-o", "-"]]:
            expected = tool(args[0], package, *args[1:])
            self.assertEqual(expected[0], 0, expected[2])
            for name in ["-", "/dev/stdin"]:
                with self.subTest(command=args[0], path=name, stdin="pipe"):
                    self.assertEqual(tool(args[0], name, *args[1:], input=data), expected)
                with self.subTest(command=args[0], path=name, stdin="file"), open(package, "rb") as f:
                    self.assertEqual(tool(args[0], name, *args[1:], stdin=f), expected)

    def test_dash_reads_a_dump_from_a_pipe(self):
        dump, blobs, _ = DumpAndBlobs.make(self)
        status, _, err = tool("pack", "-", "--blobs", blobs, "-o", self.scratch("again.qel"),
                              input=read(dump))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(read(self.scratch("again.qel")), read(Fixtures.path("sample.qel")))

    def test_dash_writes_the_standard_output(self):
        package = Fixtures.path("sample.qel")
        dump, blobs, records = DumpAndBlobs.make(self)
        blob = records["blobs"][0]["digest"]
        cases = [
            ["extract", package, "--tile", "3"],
            ["extract", package, "--tile", "7", "--frames"],
            ["extract", package, "--blob", blob],
            ["pack", dump, "--blobs", blobs],
            ["seal", package],
        ]
        for args in cases:
            with self.subTest(args=args[2:]):
                file = self.scratch("out.bin")
                self.ok(*args, "-o", file)
                status, out, err = tool(*args, "-o", "-")
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, read(file))
                os.remove(file)
        self.assert_no_leftovers(self.work, ["blobs", "sample.json"])

    def test_binary_is_never_written_to_a_terminal(self):
        package = Fixtures.path("sample.qel")
        dump, blobs, _ = DumpAndBlobs.make(self)
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, terminal)
        for args in [["extract", package, "--tile", "3"], ["extract", package, "--tile", "3", "--frames"],
                     ["pack", dump, "--blobs", blobs], ["seal", package]]:
            with self.subTest(command=args[0]):
                status, _, err = tool(*args, "-o", "-", stdout=terminal)
                self.assertEqual((status, err), (2, TERMINAL_REFUSAL))
        # Nor is a package awaited from a terminal.
        status, out, err = tool("verify", "-", stdin=terminal)
        self.assertEqual((status, out), (2, b""))
        self.assertEqual(err, "qelpkg: error: standard input: refusing to read from a terminal; "
                              "give a file or a pipe\n")
        os.set_blocking(controller, False)
        with self.assertRaises(BlockingIOError):
            os.read(controller, 1)
        self.assert_no_leftovers(self.work, ["blobs", "sample.json"])

    def test_json_report_and_standard_output_exclude_each_other(self):
        self.refused("extract", Fixtures.path("sample.qel"), "--tile", "3", "-o", "-", "--json",
                     status=2, contains="--json needs -o FILE")


class WrittenReports(ToolTest):
    def test_writers_print_what_they_wrote_and_its_digest(self):
        package = Fixtures.path("sample.qel")
        dump, blobs, records = DumpAndBlobs.make(self)
        application = records["digest"]
        blob = records["blobs"][0]["digest"]
        cases = [
            (["pack", dump, "--blobs", blobs], application, None),
            (["seal", package], application, None),
            (["extract", package, "--tile", "3"], None, 44),
            (["extract", package, "--tile", "7", "--frames"], None, 6 * 1024),
            (["extract", package, "--blob", blob], blob, 64),
        ]
        for args, digest, size in cases:
            with self.subTest(args=args[2:]):
                out = self.scratch("out.bin")
                line = self.ok(*args, "-o", out)
                content = read(out)
                expected = digest or hashlib.sha256(content).hexdigest()
                self.assertEqual(hashlib.sha256(content).hexdigest() if size else expected, expected)
                self.assertEqual(line, f"wrote {out} {expected}\n")
                report = self.ok_json(*args, "-o", out)
                wanted = {"format": 1, "ok": True, "output": out, "digest": expected}
                if size is not None:
                    wanted["size"] = size
                    self.assertEqual(len(content), size)
                self.assertEqual(report, wanted)
                self.assertEqual(list(report)[0], "format")

    def test_every_json_document_carries_its_format(self):
        package = Fixtures.path("sample.qel")
        self.assertEqual(self.ok_json("digest", package)["format"], 1)
        self.assertEqual(self.ok_json("exception", "0x40")["format"], 1)
        self.assertEqual(json.loads(self.ok("dump", package))["format"], 1)

    def test_a_failure_under_json_prints_an_error_document(self):
        missing = self.scratch("missing.qel")
        message = f"{missing}: cannot read package file: No such file or directory (os error 2)"
        for args in [["digest", missing], ["seal", missing, "-o", self.scratch("x")],
                     ["extract", missing, "--tile", "3", "-o", self.scratch("x")],
                     ["pack", missing, "--blobs", self.work, "-o", self.scratch("x")]]:
            with self.subTest(command=args[0]):
                status, out, err = run(*args, "--json")
                self.assertEqual(status, 1)
                wanted = message.replace("package file", "input file") if args[0] == "pack" else message
                self.assertEqual(json.loads(out), {"format": 1, "ok": False, "error": wanted})
                self.assertEqual(err, f"qelpkg: error: {wanted}\n")
        self.assert_no_leftovers(self.work, [])


class FailureMessages(ToolTest):
    def test_missing_inputs_are_named_as_inputs(self):
        package = Fixtures.path("sample.qel")
        missing = self.scratch("missing")
        reason = "No such file or directory (os error 2)"
        cases = [
            (["verify", missing], f"{missing}: cannot read package file: {reason}"),
            (["pack", missing, "--blobs", self.work, "-o", self.scratch("x")],
             f"{missing}: cannot read input file: {reason}"),
            (["run", package, "--simulate", "--call", "store", "--input", missing, "--output",
              self.scratch("x"), "--echo"], f"{missing}: cannot read input file: {reason}"),
        ]
        for args, line in cases:
            with self.subTest(command=args[0]):
                self.assertEqual(run(*args), (1, "", f"qelpkg: error: {line}\n"))
        self.assert_no_leftovers(self.work, [])

    def test_outputs_that_are_no_regular_file_are_named_as_outputs(self):
        package = Fixtures.path("sample.qel")
        dump, blobs, _ = DumpAndBlobs.make(self)
        fifo = self.scratch("fifo")
        os.mkfifo(fifo)
        for target in ["/dev/null", fifo, self.work]:
            for args in [["extract", package, "--tile", "3"], ["seal", package],
                         ["pack", dump, "--blobs", blobs]]:
                with self.subTest(target=target, command=args[0]):
                    self.assertEqual(run(*args, "-o", target), (
                        1, "", f"qelpkg: error: {target}: cannot write output file: it is not a "
                               "regular file\n"))
        self.assert_no_leftovers(self.work, ["blobs", "fifo", "sample.json"])


if __name__ == "__main__":
    unittest.main()
