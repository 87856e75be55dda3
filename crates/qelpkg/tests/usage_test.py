"""The command line: help, version, usage errors."""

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


COMMANDS = ["info", "verify", "digest", "seal", "dump", "pack", "build", "diff", "extract", "plan",
            "exception", "profile", "run"]


class Usage(ToolTest):
    def test_help_lists_every_command_and_option(self):
        out = self.ok("--help")
        for command in COMMANDS:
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

    def test_without_a_command_the_usage_is_an_error(self):
        help_text = self.ok("--help")
        for args in [[], ["--quiet"], ["--no-progress", "--quiet"]]:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (2, "", help_text))

    def test_help_command_is_the_help_option(self):
        self.assertEqual(self.ok("help"), self.ok("--help"))
        for command in COMMANDS:
            with self.subTest(command=command):
                self.assertEqual(self.ok("help", command), self.ok(command, "--help"))

    def test_help_lists_the_exit_statuses(self):
        self.assertTrue(self.ok("--help").endswith(
            "\nExit status: 0 success; 1 a refused package or an unreadable input; 2 a usage error.\n"
            "diff: 0 the same; 1 different; 2 trouble (an input that cannot be read or is not a package).\n"))

    def test_short_version(self):
        self.assertEqual(self.ok("-V"), f"qelpkg {VERSION}\n")

    def test_misspellings_name_the_nearest(self):
        sample = Fixtures.path("sample.qel")
        cases = [
            (["verfy", sample], 'unknown command "verfy"; did you mean verify?'),
            (["help", "verfy"], 'unknown command "verfy"; did you mean verify?'),
            (["extrcat", sample], 'unknown command "extrcat"; did you mean extract?'),
            (["frobnicate"], 'unknown command "frobnicate"; qelpkg --help lists them'),
            (["--versoin"], 'unknown option "--versoin"; did you mean --version?'),
            (["--frob", "info", sample], 'unknown option "--frob"; qelpkg --help lists the options'),
            # Before a required option that is missing too.
            (["extract", sample, "--outptu", "x"], 'unknown option "--outptu"; did you mean --output?'),
            (["info", "--jsno", sample], 'unknown option "--jsno"; did you mean --json?'),
            (["verify", "--no-valdate=1", sample],
             'unknown option "--no-valdate"; did you mean --no-validate?'),
            (["info", "--zzzzzz", sample],
             'unknown option "--zzzzzz"; qelpkg info --help lists the options'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (2, "", f"qelpkg: error: {message}\n"))

    def test_progress_flags_go_before_or_after_the_command(self):
        sample = Fixtures.path("sample.qel")
        expected = self.ok("digest", sample)
        for args in [["--quiet", "digest", sample], ["--no-progress", "digest", sample],
                     ["digest", sample, "--quiet"], ["digest", "--no-progress", sample]]:
            with self.subTest(args=args):
                self.assertEqual(self.ok(*args), expected)


# The reference texts the build writes beside the tool.
SHARE = os.path.join(os.path.dirname(QELPKG), "share")


class Completion(ToolTest):
    def complete(self, *words):
        """What the completion script offers for the command line `words`, the last being completed."""
        script = self.scratch("qelpkg.bash")
        with open(script, "w", encoding="utf-8") as f:
            f.write(self.ok("--completion", "bash"))
        line = " ".join(f"'{word}'" for word in ["qelpkg", *words])
        program = (f"source {script}\nCOMP_WORDS=({line})\nCOMP_CWORD={len(words)}\n"
                   "_qelpkg\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n")
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return [word for word in result.stdout.split("\n") if word]

    def test_offers_commands_and_each_commands_options(self):
        cases = [
            (["ve"], ["verify"]),
            (["d"], ["digest", "dump", "diff", "devices"]),
            (["--quiet", "ver"], ["verify"]),
            (["--v"], ["--version"]),
            (["help", "e"], ["extract", "exception"]),
            (["extract", "app.qel", "--o"], ["--output"]),
            (["run", "app.qel", "--ti"], ["--tiles", "--timeout", "--timeline"]),
            # A file name: left to bash.
            (["verify", "ap"], []),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), offered)
        everything = self.complete("")
        for command in COMMANDS + ["help"]:
            self.assertIn(command, everything)
        options = self.complete("extract", "app.qel", "-")
        for option in ["--tile", "--blob", "--frames", "--output", "-o", "--help", "--quiet"]:
            self.assertIn(option, options)

    def test_the_build_wrote_it(self):
        with open(os.path.join(SHARE, "bash-completion", "completions", "qelpkg"),
                  encoding="utf-8") as f:
            self.assertEqual(f.read(), self.ok("--completion", "bash"))


class ManPage(ToolTest):
    PAGE = os.path.join(SHARE, "man", "man1", "qelpkg.1")

    def test_the_build_wrote_it(self):
        with open(self.PAGE, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.ok("--man"))

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_renders_without_warnings(self):
        result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", self.PAGE],
                                capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr.decode()), (0, ""))
        # Hyphenation and bold overstrikes aside, the page names every command and option.
        text = re.sub(r".\x08", "", result.stdout.decode()).replace("\u2010", "-")
        text = re.sub(r"-\n\s*", "-", text)
        self.assertIn("EXIT STATUS", text)
        self.assertIn("diff: 0 the same; 1 different; 2 trouble", re.sub(r"\s+", " ", text))
        for command in COMMANDS + ["help"]:
            self.assertRegex(text, rf"\n   {command}\n")
        for option in ["--frames", "--no-validate", "--simulate", "--svg", "--no-progress"]:
            self.assertIn(option, text)

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_man_shows_it(self):
        result = subprocess.run(["man", "--warnings", "-l", self.PAGE], capture_output=True,
                                env={**os.environ, "MANWIDTH": "80", "MANPAGER": "cat"}, timeout=60)
        self.assertEqual((result.returncode, result.stderr.decode()), (0, ""))
        self.assertIn("qelpkg help [COMMAND]", result.stdout.decode())


if __name__ == "__main__":
    unittest.main()
