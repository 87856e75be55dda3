"""run --trace and --timeline: the run's events as trace-event JSON and as an SVG picture."""

import json
import os
import shutil
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

from support import Fixtures, ToolTest, run

SVG = "{http://www.w3.org/2000/svg}"


def read_trace(test, path):
    """The complete events of a trace with their track names, checked on the way:
    every event names a track that metadata named, and on every track events
    begin in order and nest (each within the one it begins in, or after it)."""
    with open(path, encoding="utf-8") as f:
        trace = json.load(f)
    names = {(e["pid"], e["tid"]): e["args"]["name"] for e in trace["traceEvents"]
             if e["ph"] == "M" and e["name"] == "thread_name"}
    spans, counters, stacks = [], {}, {}
    for event in trace["traceEvents"]:
        if event["ph"] == "C":
            counters[event["name"]] = next(iter(event["args"].values()))
        if event["ph"] != "X":
            continue
        track = (event["pid"], event["tid"])
        test.assertIn(track, names, event)
        begin, end = event["ts"], event["ts"] + event["dur"]
        stack = stacks.setdefault(track, [])
        test.assertTrue(not stack or begin >= stack[-1][0], f"out of order: {event}")
        while stack and begin >= stack[-1][1]:
            stack.pop()
        test.assertTrue(not stack or end <= stack[-1][1], f"not nested: {event}")
        stack.append((begin, end))
        spans.append(dict(event, track=names[track]))
    return spans, counters, set(names.values())


def named(spans, prefix):
    return [s for s in spans if s["name"].startswith(prefix)]


class RunTrace(ToolTest):
    """The trace and timeline of the sample package's calls."""

    def run_store(self, *options):
        with open(self.scratch("in.bin"), "wb") as f:
            f.write(bytes(range(24)))
        return run("run", Fixtures.path("sample.qel"), "--simulate", "--call", "store",
                   "--input", "in.bin", "--output", "out.bin", *options, cwd=self.work)

    def test_trace_holds_each_span_as_often_as_the_report_says(self):
        status, out, err = self.run_store("--echo", "--json", "--trace", "run.json",
                                          "--timeline", "run.svg")
        self.assertEqual((status, err), (0, ""))
        report = json.loads(out)
        spans, counters, tracks = read_trace(self, self.scratch("run.json"))
        call = report["call"]
        tiles = report["load"]["tiles"]
        for prefix, times in [("reset", 1), ("configuration", 1), ("load", 1),
                              ("tile load ", len(tiles)), ("attach", 1), ("start", 1),
                              ("handshake", 1), ("call of command", 1),
                              ("invocation ", call["invocations"]),
                              ("input batch ", call["input_batches"]),
                              ("doorbell ", call["invocations"]),
                              ("output batch ", call["output_batches"]),
                              ("device stream of tile ", len(tiles)),
                              ("device command ", call["invocations"])]:
            with self.subTest(span=prefix):
                self.assertEqual(len(named(spans, prefix)), times)
        self.assertEqual(sorted(s["args"]["tile"] for s in named(spans, "tile load ")),
                         sorted(t["tile"] for t in tiles))
        self.assertTrue(all(s["args"]["ok"] for s in spans))
        for span in spans:
            self.assertEqual(span["track"].startswith("device"), span["cat"] == "served", span)
        self.assertIn("driver thread 1", tracks)
        self.assertEqual(counters, {"bytes in": call["bytes_in"], "bytes out": call["bytes_out"],
                                    "packets": report["load"]["packets"]})
        self.assert_no_leftovers(self.work, ["in.bin", "out.bin", "run.json", "run.svg"])

    def test_timeline_has_one_row_per_track_of_the_trace(self):
        status, _, err = self.run_store("--echo", "--trace", "run.json", "--timeline", "run.svg")
        self.assertEqual((status, err), (0, ""))
        subprocess.run([os.environ["QELPKG_XMLLINT"], "--noout", self.scratch("run.svg")],
                       check=True)
        _, _, tracks = read_trace(self, self.scratch("run.json"))
        root = ElementTree.parse(self.scratch("run.svg")).getroot()
        rows = [g.get("data-name") for g in root.iter(SVG + "g") if g.get("class") == "track"]
        self.assertEqual(sorted(rows), sorted(tracks))
        spans, _, _ = read_trace(self, self.scratch("run.json"))
        bars = [r for r in root.iter(SVG + "rect") if r.get("class") == "span"]
        self.assertEqual(len(bars), len(spans))
        width = float(root.get("width"))
        for bar in bars:
            self.assertGreater(float(bar.get("width")), 0)
            self.assertLessEqual(float(bar.get("x")) + float(bar.get("width")), width + 0.01)

    def test_failed_call_still_writes_a_closed_trace(self):
        # Nothing serves the command: the tiles raise an exception at the first doorbell.
        status, _, err = self.run_store("--handler", "none", "--trace", "run.json",
                                        "--timeline", "run.svg")
        self.assertEqual(status, 1, err)
        self.assertIn("InvalidInstruction", err)
        spans, _, _ = read_trace(self, self.scratch("run.json"))
        self.assertEqual(len(named(spans, "tile load ")), 2)
        self.assertFalse(named(spans, "doorbell ")[0]["args"]["ok"])
        self.assertFalse(named(spans, "call of command")[0]["args"]["ok"])
        self.assertEqual(named(spans, "output batch "), [])
        self.assertTrue(all("finished" not in s["args"] for s in spans))
        subprocess.run([os.environ["QELPKG_XMLLINT"], "--noout", self.scratch("run.svg")],
                       check=True)

    def test_refuses_a_directory_as_trace_before_running(self):
        os.mkdir(self.scratch("dir"))
        status, _, err = self.run_store("--echo", "--trace", "dir")
        self.assertNotEqual(status, 0, err)
        self.assertIn("dir", err)
        self.assertFalse(os.path.exists(self.scratch("out.bin")))


def png_pixels(path):
    """Width, height and rows of RGB(A) pixels of an 8-bit PNG, unfiltered."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


class RunTimelineScreenshot(ToolTest):
    """The timeline as a browser draws it."""

    def test_headless_chromium_draws_the_timeline(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("chromium is not installed (scripts/install-deps installs it)")
        with open(self.scratch("in.bin"), "wb") as f:
            f.write(bytes(range(24)))
        self.ok("run", Fixtures.path("sample.qel"), "--simulate", "--call", "store", "--echo",
                "--input", self.scratch("in.bin"), "--output", self.scratch("out.bin"),
                "--timeline", self.scratch("run.svg"))
        root = ElementTree.parse(self.scratch("run.svg")).getroot()
        width, height = int(float(root.get("width"))), int(float(root.get("height")))
        shot = self.scratch("run.png")
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", f"--user-data-dir={self.scratch('profile')}",
                        f"--screenshot={shot}", f"--window-size={width},{height}",
                        "file://" + self.scratch("run.svg")],
                       check=True, capture_output=True, timeout=120)
        shot_width, shot_height, rows = png_pixels(shot)
        self.assertEqual((shot_width, shot_height), (width, height))
        colours = {pixel for row in rows[::4] for pixel in row[::4]}
        self.assertIn((255, 255, 255), colours)  # the background
        self.assertGreater(len(colours), 8, "the picture looks blank")
        # The first row's bars sit right of the track names: not all background there.
        first_row = next(g for g in root.iter(SVG + "g") if g.get("class") == "track")
        y = int(float(first_row.find(SVG + "rect").get("y"))) + 12
        self.assertGreater(len(set(rows[y][150:width - 24])), 2)


if __name__ == "__main__":
    unittest.main()
