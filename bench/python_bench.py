"""The Python package's figures beside the C++ ones, measured in the same run:

  Application.read of a package with 10^6 host slices   vs  C++ Application::read of it
  blob.data of a 64 MiB blob (a memoryview, no copy)     vs  memoryview() of 64 MiB bytes
  numpy.frombuffer(blob.data) of a 64 MiB blob          vs  the same of a 1-byte blob
  qel.run of a 1 GiB echo call from NumPy buffers       vs  C++ run_application of it

Usage: python_bench.py READ_BASELINE RUN_BASELINE (the python_read_baseline and run_bench
programs), with the package qel importable (the build's crates/qel-python/python on
PYTHONPATH)."""

import os
import subprocess
import sys
import tempfile
import time
from typing import Callable

import numpy

import qel

HOST_SLICES = 1_000_000
REPEATS = 5
# The echo call: 2048 slices of 4 KiB each way in batches of 64, run 128 times, so 1 GiB
# in and 1 GiB out through two 8 MiB pages.
ECHO_SLICE = 4096
ECHO_SLICES = 2048
ECHO_INVOCATIONS = 128
ECHO_REPEATS = 4


def best_of(repeats: int, call) -> float:  # type: ignore[no-untyped-def]
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def slices_app() -> qel.Application:
    app = qel.Application()
    app.host_exchange = qel.HostExchange(pages=[qel.HostPage(index=0, size=1 << 30)],
                                         attach_order=[0])
    slices = [qel.HostSlice(page=0, page_offset=i * 8, file_offset=i * 8, size=8)
              for i in range(HOST_SLICES)]
    app.host_exchange.calls.append(qel.HostCall(name="many", command=1, phases=1, invocations=1,
                                                inputs=slices))
    return app


def echo_app() -> qel.Application:
    app = qel.Application()
    blob = app.add_blob(bytes(64))
    app.tiles.append(qel.TileImage(physical_tile=0, segments=[
        qel.Segment(address=0, memory_size=64, blob=blob, file_size=64)]))
    page_size = ECHO_SLICE * ECHO_SLICES

    def side(page: int) -> list[qel.HostSlice]:
        return [qel.HostSlice(page=page, page_offset=i * ECHO_SLICE, file_offset=i * ECHO_SLICE,
                              size=ECHO_SLICE) for i in range(ECHO_SLICES)]

    ends = list(range(64, ECHO_SLICES + 1, 64))
    call = qel.HostCall(name="echo", command=5, phases=1, invocations=ECHO_INVOCATIONS,
                        inputs=side(1), outputs=side(2), input_batch_ends=ends,
                        output_batch_ends=ends)
    app.host_exchange = qel.HostExchange(
        startup_mark=1, pages=[qel.HostPage(index=0, size=64),
                               qel.HostPage(index=1, size=page_size),
                               qel.HostPage(index=2, size=page_size)],
        attach_order=[0, 1, 2], calls=[call])
    app.entry_points.append(qel.EntryPoint(name="main", command=1))
    return app


def run_figure(run_baseline: str) -> None:
    app = echo_app()
    call = app.host_exchange.calls[0]
    sizes = qel.call_buffer_sizes(call)
    inputs = numpy.tile(numpy.arange(256, dtype=numpy.uint8), sizes.input_bytes // 256)
    outputs = numpy.ones(sizes.output_bytes, dtype=numpy.uint8)
    cpp = best = float("inf")
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "echo.qel")
        app.write(path)
        # C++ (best of two in one process) and Python take turns, so that both meet the same
        # load on a busy machine.
        for _ in range(ECHO_REPEATS):
            cpp = min(cpp, float(subprocess.run([run_baseline, path, "echo", "2"],
                                                capture_output=True, text=True,
                                                check=True).stdout))
            for _ in range(2):  # as many runs as the C++ side makes
                device = qel.SimulatedDevice(1, 4096)
                device.set_startup_mark(app.host_exchange.startup_mark)
                device.set_handler(call.command, qel.echo_handler(call))
                start = time.perf_counter()
                qel.run(app, device, "echo", inputs, outputs=outputs, timeout=600)
                best = min(best, time.perf_counter() - start)
    assert numpy.array_equal(inputs, outputs)
    print(f"run, 1 GiB echo call from NumPy buffers: python {best * 1e3:.1f} ms, "
          f"C++ {cpp * 1e3:.1f} ms, ratio {best / cpp:.3f} (limit 1.1)")


def main() -> None:
    baseline = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "slices.qel")
        slices_app().write(path)
        cpp = float(subprocess.run([baseline, path, str(REPEATS)], capture_output=True,
                                   text=True, check=True).stdout)
        python = best_of(REPEATS, lambda: qel.Application.read(path))
    print(f"read, {HOST_SLICES} host slices: python {python * 1e3:.1f} ms, "
          f"C++ {cpp * 1e3:.1f} ms, ratio {python / cpp:.3f} (limit 1.3)")

    big = qel.Application()
    big.add_blob(numpy.random.default_rng(0).integers(0, 256, 64 << 20, dtype=numpy.uint8))
    small = qel.Application()
    small.add_blob(b"x")
    calls = 100_000

    def per_call(make: Callable[[], object]) -> float:
        def loop() -> None:
            for _ in range(calls):
                make()  # each result dropped at once, as a caller's temporary would be
        return best_of(REPEATS, loop) / calls

    def frombuffer(app: qel.Application) -> float:
        blob = app.blobs[0]
        return per_call(lambda: numpy.frombuffer(blob.data, dtype=numpy.uint8))

    blob = big.blobs[0]
    payload = bytes(64 << 20)
    data = per_call(lambda: blob.data)
    plain = per_call(lambda: memoryview(payload))
    print(f"blob.data of a 64 MiB blob: {data * 1e9:.0f} ns per call, memoryview of 64 MiB "
          f"bytes {plain * 1e9:.0f} ns, ratio {data / plain:.3f} (target: well under 1000 ns)")

    large, tiny = frombuffer(big), frombuffer(small)
    print(f"blob.data into numpy: 64 MiB {large * 1e9:.0f} ns, 1 byte {tiny * 1e9:.0f} ns, "
          f"ratio {large / tiny:.3f} (no copy: about 1)")

    run_figure(sys.argv[2])


if __name__ == "__main__":
    main()
