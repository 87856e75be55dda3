#!/usr/bin/env python3
"""End-to-end cases of qel-selfcheck: its four checks in the default report, and the runner's
refusals and output failures as this program meets them.

Usage: report_cases.py <directory of the runner's e2e.py> selfcheck=<path>
"""

import sys

sys.path.insert(0, sys.argv.pop(1))
from e2e import Case, main  # noqa: E402

SELFCHECK_OK = '''
running 4 tests
test tests::decodes_every_qel21_exception_type ... ok
test tests::detects_reused_host_transfer_storage ... ok
test tests::framing_marks_final_packet ... ok
test tests::host_batch_ranges_support_parallel_and_legacy_calls ... ok

test result: ok. 4 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in <TIME>s

'''

HINT = 'note: run with `QEL_BACKTRACE=1` environment variable to display a backtrace\n'


def io_error(code, kind, message):
    return f'error: io error when listing tests: Os {{ code: {code}, kind: {kind}, message: "{message}" }}\n'


def bad_threads(value):
    return ("\nthread 'main' (<TID>) panicked at crates/qel-harness/src/run/runner.cpp:<LINE>:<COL>:\n"
            f'QEL_TEST_THREADS is `{value}`, should be a positive integer.\n' + HINT)


CASES = [
    Case('four passing checks, default thread count', 'selfcheck',
         stdout=SELFCHECK_OK, unordered=True),
    Case('one thread gives table order', 'selfcheck', env={'QEL_TEST_THREADS': '1'},
         stdout=SELFCHECK_OK),
    Case('--test-threads wins over the setting, which is then not read', 'selfcheck',
         args=['--test-threads', '1'], env={'QEL_TEST_THREADS': 'many'}, stdout=SELFCHECK_OK),
    Case('closed standard output', 'selfcheck', stdout_to='closed',
         stderr=io_error(32, 'BrokenPipe', 'Broken pipe'), status=101),
    Case('full disk', 'selfcheck', stdout_to='/dev/full',
         stderr=io_error(28, 'StorageFull', 'No space left on device'), status=101),
    *[Case(f'thread-count setting {value!r} is refused', 'selfcheck',
           env={'QEL_TEST_THREADS': value}, stderr=bad_threads(value), status=101)
      for value in ['abc', '0', '', '-2', '+2', ' 2', '2 ', '99999999999999999999999']],
]

if __name__ == '__main__':
    main(CASES)
