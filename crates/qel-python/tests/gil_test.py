"""Long calls release the GIL: two reads in two threads run at once, and a Python thread
keeps running while both are inside the library or a run moves its buffers."""

import threading
import time

import numpy
import pytest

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


def echo_app(slices: int, invocations: int) -> qel.Application:
    """One tile and an echo call of `slices` 4 KiB slices each way, run `invocations` times."""
    app = qel.Application()
    blob = app.add_blob(bytes(64))
    app.tiles.append(qel.TileImage(segments=[qel.Segment(memory_size=64, blob=blob,
                                                         file_size=64)]))

    def side(page: int) -> list[qel.HostSlice]:
        return [qel.HostSlice(page=page, page_offset=i * 4096, file_offset=i * 4096, size=4096)
                for i in range(slices)]

    ends = list(range(64, slices + 1, 64))
    call = qel.HostCall(name="echo", command=5, phases=1, invocations=invocations,
                        inputs=side(1), outputs=side(2), input_batch_ends=ends,
                        output_batch_ends=ends)
    app.host_exchange = qel.HostExchange(
        startup_mark=1, pages=[qel.HostPage(index=0, size=64),
                               qel.HostPage(index=1, size=slices * 4096),
                               qel.HostPage(index=2, size=slices * 4096)],
        attach_order=[0, 1, 2], calls=[call])
    app.entry_points.append(qel.EntryPoint(name="main", command=1))
    return app


def test_a_run_works_in_place_while_python_runs() -> None:
    app = echo_app(256, 64)  # 64 MiB each way
    call = app.host_exchange.calls[0]
    sizes = qel.call_buffer_sizes(call)
    inputs = numpy.tile(numpy.arange(251, dtype=numpy.uint8), sizes.input_bytes // 251 + 1)
    inputs = inputs[:sizes.input_bytes]
    outputs = numpy.zeros(sizes.output_bytes, dtype=numpy.uint8)
    simulated = qel.SimulatedDevice(1, 4096)
    simulated.set_startup_mark(1)
    simulated.set_handler(call.command, qel.echo_handler(call))
    ticks: list[float] = []
    done = threading.Event()

    def tick() -> None:
        while not done.is_set():
            ticks.append(time.perf_counter())

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.perf_counter()
    filled, report = qel.run(app, simulated, "echo", inputs, outputs=outputs, timeout=600)
    end = time.perf_counter()
    done.set()
    ticker.join()
    assert filled is outputs and numpy.array_equal(outputs, inputs)
    assert report.bytes_in == report.bytes_out == 64 << 20
    # A run that held the GIL would leave a gap in the ticks as long as its call stage.
    inside = [start] + [t for t in ticks if start < t < end] + [end]
    longest = max(b - a for a, b in zip(inside, inside[1:]))
    assert longest < report.times.call / 2
    # Input and output are the caller's memory: a strided view would need a copy, and its
    # exporter refuses it instead.
    with pytest.raises((BufferError, ValueError), match="contiguous"):
        qel.run(app, simulated, "echo", numpy.repeat(inputs, 2)[::2], outputs=outputs)
