"""Long calls release the GIL: two reads in two threads run at once, and a Python thread
keeps running while both are inside the library."""

import threading
import time

import qel


def test_two_reads_overlap_while_python_runs() -> None:
    app = qel.Application()
    app.add_blob(bytes(range(256)) * (96 << 12))  # 96 MiB, stored raw: hashing takes a while
    message = app.write(compress=False)
    intervals: list[tuple[float, float]] = []
    ticks: list[float] = []
    barrier = threading.Barrier(2)
    done = threading.Event()

    def read() -> None:
        barrier.wait()
        start = time.perf_counter()
        qel.Application.read(message, threads=1)
        intervals.append((start, time.perf_counter()))

    def tick() -> None:
        while not done.is_set():
            ticks.append(time.perf_counter())

    readers = [threading.Thread(target=read) for _ in range(2)]
    ticker = threading.Thread(target=tick)
    ticker.start()
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    done.set()
    ticker.join()

    # Both reads were inside the library at once, and Python ran meanwhile: a read that
    # held the GIL would have kept the other read and the ticker out of that stretch.
    both_from = max(start for start, _ in intervals)
    both_until = min(end for _, end in intervals)
    assert both_from < both_until
    assert any(both_from < t < both_until for t in ticks)
