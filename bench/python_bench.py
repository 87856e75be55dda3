"""The Python package's figures beside the C++ ones, measured in the same run:

  Application.read of a package with 10^6 host slices   vs  C++ Application::read of it
  numpy.frombuffer(blob.data) of a 64 MiB blob          vs  the same of a 1-byte blob

Usage: python_bench.py BASELINE (the python_read_baseline program), with the package qel
importable (the build's crates/qel-python/python on PYTHONPATH)."""

import os
import subprocess
import sys
import tempfile
import time

import numpy

import qel

HOST_SLICES = 1_000_000
REPEATS = 5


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

    def frombuffer(app: qel.Application) -> float:
        blob = app.blobs[0]
        return best_of(REPEATS, lambda: [numpy.frombuffer(blob.data, dtype=numpy.uint8)
                                         for _ in range(calls)]) / calls

    large, tiny = frombuffer(big), frombuffer(small)
    print(f"blob.data into numpy: 64 MiB {large * 1e9:.0f} ns, 1 byte {tiny * 1e9:.0f} ns, "
          f"ratio {large / tiny:.3f} (no copy: about 1)")


if __name__ == "__main__":
    main()
