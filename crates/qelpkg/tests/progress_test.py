"""The progress line on a terminal: drawn on a pseudo-terminal of a known
width while a large input is read, and not drawn when told not to."""

import fcntl
import os
import pty
import re
import struct
import subprocess
import termios
import tty
import unittest

from support import ERROR_LINE, QELPKG, ToolTest

# Reading and decoding this many bytes is above the tool's progress threshold.
LARGE = 160 << 20
COLUMNS = 40
LINE = re.compile(r"\r([^\r\x1b]*)\x1b\[K")


class Progress(ToolTest):
    def setUp(self):
        super().setUp()
        # Sparse: no disk, and the tool reads it at memory speed. Not a package.
        self.large = self.scratch("large.qel")
        with open(self.large, "wb") as f:
            f.truncate(LARGE)

    def run_on_terminal(self, *args, env=None):
        """The tool with its standard error on a pseudo-terminal COLUMNS wide: status, stdout, stderr."""
        master, slave = pty.openpty()
        try:
            tty.setraw(slave)  # bytes as the tool wrote them, no newline translation
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
            process = subprocess.Popen([QELPKG, *args], stdout=subprocess.PIPE, stderr=slave,
                                       env={**os.environ, "TERM": "xterm", **(env or {})})
            os.close(slave)
            slave = -1
            err = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the tool closed the terminal
                    break
                if not chunk:
                    break
                err += chunk
            out = process.stdout.read()
            process.stdout.close()
            status = process.wait(timeout=60)
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)
        return status, out.decode(), err.decode()

    def test_the_line_fits_the_width_and_only_grows(self):
        status, out, err = self.run_on_terminal("digest", self.large)
        self.assertEqual((status, out), (1, ""))
        drawing, _, error = err.rpartition("\r\x1b[K")
        self.assertTrue(ERROR_LINE.fullmatch(error), err)
        texts = LINE.findall(drawing + "\r\x1b[K")
        self.assertEqual("".join(f"\r{t}\x1b[K" for t in texts), drawing + "\r\x1b[K")
        drawn = [t for t in texts if t]
        self.assertGreater(len(drawn), 1, err)
        percents = []
        for text in drawn:
            self.assertLessEqual(len(text), COLUMNS - 1, text)
            match = re.fullmatch(r"([ \d]{3})% (.*)", text)
            self.assertIsNotNone(match, text)
            percents.append(int(match.group(1)))
        self.assertEqual(percents, sorted(percents))
        # Reading is the first half of reading and decoding.
        self.assertIn("reading large.qel", drawn[0])
        self.assertEqual(percents[-1], 50)

    def test_no_line_when_told_or_when_the_terminal_cannot_draw(self):
        cases = [
            (["--quiet", "digest", self.large], {}),
            (["digest", self.large, "--no-progress"], {}),
            (["digest", self.large], {"TERM": "dumb"}),
        ]
        for args, env in cases:
            with self.subTest(args=args, env=env):
                status, out, err = self.run_on_terminal(*args, env=env)
                self.assertEqual((status, out), (1, ""))
                self.assertTrue(ERROR_LINE.fullmatch(err), err)
        # Standard error not a terminal.
        self.refused("digest", self.large)


if __name__ == "__main__":
    unittest.main()
