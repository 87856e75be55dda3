"""What the command tests of qelpkg share: the tool and the fixtures, a runner
of the tool, and a test case with its own scratch directory. Each *_test.py
file tests one command or concern on small packages and profiles that the
fixture program writes with the package library, and on ELF executables
assembled and linked here.

The environment names the tool, the fixture program and the system tools
(see CMakeLists.txt). Human output is compared byte for byte with the files
in golden/ (only the library version is masked); --json output is parsed with
Python's json module and its values are checked.
"""

import atexit
import difflib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

QELPKG = os.environ["QELPKG"]
GOLDEN = os.environ["QELPKG_GOLDEN"]
VERSION = os.environ["QELPKG_VERSION"]
ERROR_LINE = re.compile(r"qelpkg: error: [^\n]+\n")


class Fixtures:
    """Packages and profiles written once per test process, and removed when it ends."""

    directory = None

    @classmethod
    def path(cls, name):
        if cls.directory is None:
            cls.directory = tempfile.mkdtemp(prefix="qelpkg-fixtures-")
            atexit.register(shutil.rmtree, cls.directory, True)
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
