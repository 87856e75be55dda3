#!/usr/bin/env python3
"""End-to-end cases of the default report, run on the runner's fixture.

Usage: report_cases.py fixture=<path>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Case, main  # noqa: E402

FAILURE_AT = "thread '{}' (<TID>) panicked at crates/qel-harness/tests/fixture/checks.cpp:<LINE>:<COL>:\n"
HINT = 'note: run with `QEL_BACKTRACE=1` environment variable to display a backtrace\n'

FIXTURE_RESULT_LINES = '''test aborts_the_process ... ignored, ends the process
test fails_boolean ... FAILED
test fails_equality ... FAILED
test fails_in_spawned_thread ... FAILED
test ignored ... ignored
test ignored_with_reason ... ignored, needs a device
test passes ... ok
test prints_and_fails ... FAILED
test prints_and_passes ... ok
test prints_carriage_returns ... ok
test prints_from_spawned_thread ... FAILED
test prints_invalid_utf8_and_fails ... FAILED
test returns_status_0 ... ok
test returns_status_3 ... FAILED
test should_fail_and_fails - should panic ... ok
test should_fail_but_passes - should panic ... FAILED
test should_fail_with_a_value_without_text - should panic ... FAILED
test should_fail_with_matching_text - should panic ... ok
test should_fail_with_other_text - should panic ... FAILED
test tells_its_thread ... ok
test throws_a_foreign_exception ... FAILED
test waits_forever ... ignored, never returns
'''

FIXTURE_FAILED_NAMES = '''
failures:
    fails_boolean
    fails_equality
    fails_in_spawned_thread
    prints_and_fails
    prints_from_spawned_thread
    prints_invalid_utf8_and_fails
    returns_status_3
    should_fail_but_passes
    should_fail_with_a_value_without_text
    should_fail_with_other_text
    throws_a_foreign_exception

test result: FAILED. 7 passed; 11 failed; 4 ignored; 0 measured; 0 filtered out; finished in <TIME>s

'''

# With one thread the outputs come in table order, and the hint goes with the first only.
FIXTURE_IN_TABLE_ORDER = ('\nrunning 22 tests\n' + FIXTURE_RESULT_LINES + '''
failures:

---- fails_boolean stdout ----
''' + '\n' + FAILURE_AT.format('fails_boolean') + '''assertion failed: name.starts_with("TEXCPT_")
''' + HINT + '''
---- fails_equality stdout ----
''' + '\n' + FAILURE_AT.format('fails_equality') + '''assertion `left == right` failed
  left: 2
 right: 3

---- fails_in_spawned_thread stdout ----
''' + '\n' + FAILURE_AT.format('<unnamed>') + '''assertion `left == right` failed
  left: 4
 right: 5

---- prints_and_fails stdout ----
to standard output 42
to standard error
to the log stream
through print with "a quoted text"
''' + '\n' + FAILURE_AT.format('prints_and_fails') + '''assertion `left == right` failed: the texts differ
  left: "left"
 right: "right"

---- prints_from_spawned_thread stdout ----
printed by a spawned thread
''' + '\n' + FAILURE_AT.format('prints_from_spawned_thread') + '''assertion failed: false

---- prints_invalid_utf8_and_fails stdout ----
bytes \ufffd\ufffd end
''' + '\n' + FAILURE_AT.format('prints_invalid_utf8_and_fails') + '''assertion failed: 1 > 2

---- should_fail_but_passes stdout ----
note: test did not panic as expected at crates/qel-harness/tests/fixture/checks.cpp:<LINE>:<COL>
---- should_fail_with_a_value_without_text stdout ----
''' + '\n' + FAILURE_AT.format('should_fail_with_a_value_without_text') + '''exception of type `int` with no text
note: expected panic with string value,
 found non-string value: `int`
     expected substring: "anything"
---- should_fail_with_other_text stdout ----
''' + '\n' + FAILURE_AT.format('should_fail_with_other_text') + '''another failure
note: panic did not contain expected string
      panic message: "another failure"
 expected substring: "expected text"
---- throws_a_foreign_exception stdout ----
''' + '\n' + FAILURE_AT.format('throws_a_foreign_exception') + '''a foreign failure

''' + FIXTURE_FAILED_NAMES)


def summary(passed, failed, ignored, filtered_out):
    verdict = 'ok' if failed == 0 else 'FAILED'
    return (f'\ntest result: {verdict}. {passed} passed; {failed} failed; {ignored} ignored; '
            f'0 measured; {filtered_out} filtered out; finished in <TIME>s\n\n')


def several_threads_check(stdout, stderr, status):
    """Completion order decides the order of results and outputs; the rest is fixed."""
    problems = []
    text = stdout.decode('utf-8', 'replace')
    lines = text.split('\n')
    results = sorted(line for line in lines if line.startswith('test ') and ' ... ' in line)
    if results != FIXTURE_RESULT_LINES.rstrip('\n').split('\n'):
        problems.append('result lines differ:\n' + '\n'.join(results))
    if not text.endswith(FIXTURE_FAILED_NAMES):
        problems.append('the failed names and the summary differ:\n' + text[-600:])
    if text.count(HINT) != 1:
        problems.append(f'the backtrace hint appears {text.count(HINT)} times, expected once')
    if stderr or status != 101:
        problems.append(f'status {status}, stderr {stderr!r}')
    return problems


def out_of_threads_check(stdout, stderr, status):
    """A refused thread for want of resources runs the check on the runner's own thread."""
    with open('/proc/sys/vm/overcommit_memory') as f:
        if f.read().strip() == '1':
            return []  # every stack reservation succeeds here, so nothing is refused
    text = stdout.decode('utf-8', 'replace')
    expected = ('\nrunning 1 test\ntest tells_its_thread ... ok\n\nsuccesses:\n\n'
                '---- tells_its_thread stdout ----\non the main thread\n\n\nsuccesses:\n'
                '    tells_its_thread\n' + summary(1, 0, 0, 21))
    return [] if (text, stderr, status) == (expected, b'', 0) else [f'got {text!r} {stderr!r} {status}']


def backtrace_check(stdout, stderr, status):
    text = stdout.decode('utf-8', 'replace')
    problems = []
    if 'stack backtrace:\n' not in text or 'fixture::fails_equality()' not in text:
        problems.append('no symbolized backtrace in:\n' + text)
    if HINT in text:
        problems.append('the hint is written although backtraces are on')
    if status != 101:
        problems.append(f'status {status}')
    return problems


CASES = [
    Case('fixture in table order: failures section and summary', 'fixture',
         env={'QEL_TEST_THREADS': '1'}, stdout=FIXTURE_IN_TABLE_ORDER, status=101),
    Case('fixture with several threads', 'fixture', env={'QEL_TEST_THREADS': '4'},
         check=several_threads_check),
    Case('a single check uses the singular noun', 'fixture', args=['--exact', 'passes'],
         stdout='\nrunning 1 test\ntest passes ... ok\n' + summary(1, 0, 0, 21)),
    Case('a passing check keeps its output to itself', 'fixture',
         args=['--exact', 'prints_and_passes'],
         stdout='\nrunning 1 test\ntest prints_and_passes ... ok\n' + summary(1, 0, 0, 21)),
    Case('a non-zero termination value fails without a text', 'fixture',
         args=['--exact', 'returns_status_3'], env={'QEL_TEST_THREADS': '1'},
         stdout='\nrunning 1 test\ntest returns_status_3 ... FAILED\n\nfailures:\n\nfailures:\n'
                '    returns_status_3\n' + summary(0, 1, 0, 21),
         status=101),
    Case('a thread the system refuses stops the run', 'fixture',
         args=['--exact', 'tells_its_thread'], env={'QEL_MIN_STACK': '18446744073709551615'},
         stdout='\nrunning 1 test\n',
         stderr="\nthread 'main' (<TID>) panicked at crates/qel-harness/src/run/runner.cpp:<LINE>:<COL>:\n"
                'failed to spawn thread to run test: Invalid argument (os error 22)\n' + HINT,
         status=101),
    Case('out of threads, a check runs on the runner\'s thread', 'fixture',
         args=['--exact', 'tells_its_thread', '--show-output'],
         env={'QEL_MIN_STACK': str(1 << 40)}, check=out_of_threads_check),
    Case('backtraces on', 'fixture', args=['--exact', 'fails_equality'],
         env={'QEL_BACKTRACE': '1'}, check=backtrace_check),
    Case('an abort writes the running check\'s output first', 'fixture',
         args=['--ignored', '--exact', 'aborts_the_process'], env={'QEL_TEST_THREADS': '1'},
         stdout='\nrunning 1 test\ntest aborts_the_process ... printed before the abort\n',
         stderr='terminate called without an active exception\n', status=-6),
]

if __name__ == '__main__':
    main(CASES)
