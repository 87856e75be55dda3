"""Runs check programs as processes and compares what they write with expected text.

A case names a program, its arguments and environment settings, and the expected standard
output, standard error and exit status. Outputs are compared byte for byte after masking the
parts that change from run to run: elapsed times, thread ids and source positions of failure
reports. Expected texts write the masked parts as <TIME>, <TID>, <LINE> and <COL>.
"""

import dataclasses
import difflib
import os
import re
import subprocess
import sys
import termios

MASKS = [
    (re.compile(rb"(thread '[^'\n]*') \(\d+\)"), rb'\1 (<TID>)'),
    (re.compile(rb'(panicked at [^\n:]+):\d+:\d+:'), rb'\1:<LINE>:<COL>:'),
    (re.compile(rb'(did not panic as expected at [^\n:]+):\d+:\d+'), rb'\1:<LINE>:<COL>'),
    (re.compile(rb'finished in \d+\.\d\ds'), rb'finished in <TIME>s'),
    (re.compile(rb'<\d+\.\d{3}s>'), rb'<<TIME>s>'),
]

# Settings of the calling environment that a case inherits; everything else starts unset.
INHERITED = ('PATH', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS')

# A case whose process runs longer than this has hung.
PROCESS_TIMEOUT_SECONDS = 30


@dataclasses.dataclass
class Case:
    name: str
    program: str                     # key into the programs given to run_cases
    args: list = dataclasses.field(default_factory=list)
    env: dict = dataclasses.field(default_factory=dict)
    stdout: str = ''
    stderr: str = ''
    status: int = 0
    stdout_to: str = 'pipe'          # 'pipe', 'closed' (a pipe nobody reads), 'no descriptor'
                                     # (descriptor 1 closed), 'terminal' (a pseudo-terminal) or a file path
    timeout: float = None            # seconds the process may take; PROCESS_TIMEOUT_SECONDS when None
    unordered: bool = False          # result lines may come in any order (several threads)
    check: object = None             # f(stdout, stderr, status) -> list of problems, instead of the texts
    raw_check: object = None         # f(stdout, stderr, status) -> list of problems, on the unmasked bytes


@dataclasses.dataclass
class Ran:
    stdout: bytes
    stderr: bytes
    status: int


def mask(data: bytes) -> bytes:
    for pattern, replacement in MASKS:
        data = pattern.sub(replacement, data)
    return data


def sort_result_lines(data: bytes) -> bytes:
    """Sorts each run of consecutive result lines ("test ... "), leaving the rest in place."""
    lines = data.split(b'\n')
    out, run = [], []
    for line in lines:
        if line.startswith(b'test ') and not line.startswith(b'test result:'):
            run.append(line)
            continue
        out += sorted(run)
        run = []
        out.append(line)
    out += sorted(run)
    return b'\n'.join(out)


def read_terminal(master: int) -> bytes:
    """Everything the program wrote to the pseudo-terminal whose other side is closed."""
    data = b''
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the other side is gone and the buffer is empty
            break
        if not chunk:
            break
        data += chunk
    return data


def run(program: str, case: Case) -> Ran:
    env = {k: os.environ[k] for k in INHERITED if k in os.environ}
    env.update(case.env)
    stdout_file = None
    read_end = None
    master = None
    preexec = None
    if case.stdout_to == 'pipe':
        stdout = subprocess.PIPE
    elif case.stdout_to == 'closed':
        # The reading end is closed before the program starts, so every write fails.
        read_end, stdout = os.pipe()
        os.close(read_end)
    elif case.stdout_to == 'no descriptor':
        stdout = None
        preexec = lambda: os.close(1)  # noqa: E731
    elif case.stdout_to == 'terminal':
        master, stdout = os.openpty()
        attrs = termios.tcgetattr(stdout)
        attrs[1] &= ~termios.OPOST  # line feeds reach the reader as written
        termios.tcsetattr(stdout, termios.TCSANOW, attrs)
    else:
        stdout_file = open(case.stdout_to, 'wb')
        stdout = stdout_file
    try:
        done = subprocess.run([program] + case.args, env=env, stdout=stdout, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, preexec_fn=preexec,
                              timeout=case.timeout or PROCESS_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired as expired:
        # Killed: what it wrote until then, and a status no process ends with.
        done = subprocess.CompletedProcess(expired.cmd, 'killed after the timeout', expired.stdout,
                                           expired.stderr or b'')
    finally:
        if stdout_file is not None:
            stdout_file.close()
        if case.stdout_to in ('closed', 'terminal'):
            os.close(stdout)
    captured = done.stdout or b''
    if master is not None:
        captured = read_terminal(master)
        os.close(master)
    return Ran(captured, done.stderr, done.returncode)


def diff(label: str, expected: bytes, actual: bytes) -> str:
    lines = difflib.unified_diff(
        expected.decode('utf-8', 'backslashreplace').splitlines(keepends=True),
        actual.decode('utf-8', 'backslashreplace').splitlines(keepends=True),
        fromfile=f'expected {label}', tofile=f'actual {label}')
    return ''.join(lines)


def compare(case: Case, ran: Ran) -> list:
    problems = case.raw_check(ran.stdout, ran.stderr, ran.status) if case.raw_check is not None else []
    if case.check is not None:
        return problems + case.check(mask(ran.stdout), mask(ran.stderr), ran.status)
    for label, expected, actual in (('stdout', case.stdout, ran.stdout),
                                    ('stderr', case.stderr, ran.stderr)):
        expected, actual = expected.encode('utf-8'), mask(actual)
        if case.unordered:
            expected, actual = sort_result_lines(expected), sort_result_lines(actual)
        if expected != actual:
            problems.append(diff(label, expected, actual) or f'{label} differs in line endings')
    if ran.status != case.status:
        problems.append(f'exit status {ran.status}, expected {case.status}')
    return problems


def run_cases(cases, programs) -> int:
    """Runs every case and prints each mismatch; 0 when all cases hold, 1 otherwise."""
    failed = 0
    for case in cases:
        ran = run(programs[case.program], case)
        problems = compare(case, ran)
        if problems:
            failed += 1
            print(f'FAIL {case.name}')
            for problem in problems:
                print(problem.rstrip('\n'))
        else:
            print(f'ok   {case.name}')
    print(f'{len(cases) - failed} of {len(cases)} cases hold')
    return 1 if failed else 0


def main(cases, argv=None):
    """Command line of a case file: program=path arguments, for example selfcheck=/path/to/it."""
    programs = dict(arg.split('=', 1) for arg in (argv if argv is not None else sys.argv[1:]))
    sys.exit(run_cases(cases, programs))
