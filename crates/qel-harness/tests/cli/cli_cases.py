#!/usr/bin/env python3
"""End-to-end cases of the command line: refusals, settings, selection, every report format,
listing, the log file, shuffle, time limits and colour.

Usage: cli_cases.py <group> selfcheck=<path> fixture=<path> many=<path> returned=<path> tic=<path>
                    xmllint=<path>

JSON lines are also read with the json module and JUnit documents with xmllint and
ElementTree, so that what the byte comparison accepts is also what real parsers accept.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
from e2e import Case, run_cases  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
UNSTABLE = {'QEL_TEST_BOOTSTRAP': ''}
Z = ['-Zunstable-options']

CHECK_NAMES = [
    'tests::decodes_every_qel21_exception_type',
    'tests::detects_reused_host_transfer_storage',
    'tests::framing_marks_final_packet',
    'tests::host_batch_ranges_support_parallel_and_legacy_calls',
]


# The number of checks in the fixture's table, read from its listing before the cases are built.
FIXTURE_SIZE = [0]


def fixture_out(selected):
    """How many of the fixture's checks a run that selects `selected` of them filters out."""
    return FIXTURE_SIZE[0] - selected


def header(count, seed=None):
    note = f' (shuffle seed: {seed})' if seed is not None else ''
    return f'\nrunning {count} {"test" if count == 1 else "tests"}{note}\n'


def summary(passed, failed=0, ignored=0, filtered=0, word=None):
    word = word or ('ok' if failed == 0 else 'FAILED')
    return (f'\ntest result: {word}. {passed} passed; {failed} failed; {ignored} ignored; 0 measured; '
            f'{filtered} filtered out; finished in <TIME>s\n\n')


def ok_lines(names):
    return ''.join(f'test {n} ... ok\n' for n in names)


def selfcheck_run(names, filtered=0, seed=None):
    return header(len(names), seed) + ok_lines(names) + summary(len(names), filtered=filtered)


LATE = ('is accepted only by experimental builds of the toolchain, together with -Z unstable-options '
        '(which needs QEL_TEST_BOOTSTRAP set in the environment)')
FAILURE_IN_MAIN = "\nthread 'main' (<TID>) panicked at crates/qel-harness/src/run/runtime.cpp:<LINE>:<COL>:\n{}\n"
HINT = 'note: run with `QEL_BACKTRACE=1` environment variable to display a backtrace\n'
WARNING = 'warning: `--logfile` is deprecated\n'
IO_ERROR = 'error: io error when listing tests: Os {{ code: {}, kind: {}, message: "{}" }}\n'
FIXTURE_SOURCE = 'crates/qel-harness/tests/fixture/checks.cpp'

REFUSALS = [
    (['--frobnicate'], {}, "Unrecognized option: 'frobnicate'"),
    (['-x'], {}, "Unrecognized option: 'x'"),
    (['-h', '--frobnicate'], {}, "Unrecognized option: 'frobnicate'"),
    (['--logfile'], {}, "Argument to option 'logfile' missing"),
    (['--list=yes'], {}, "Option 'list' does not take an argument"),
    (['--skip', 'a', '--exact', '--exact'], {}, "Option 'exact' given more than once"),
    (Z, {}, 'the option `Z` is accepted only by experimental builds of the toolchain; '
            'set QEL_TEST_BOOTSTRAP to allow it'),
    (['-Zsomething'], UNSTABLE, 'Unrecognized option to `Z`'),
    (['--force-run-in-process'], {}, f'the "force-run-in-process" flag {LATE}'),
    (['--exclude-should-panic'], {}, f'the "exclude-should-panic" flag {LATE}'),
    (['--fail-fast'], {}, f'the "fail-fast" flag {LATE}'),
    (['--report-time'], {}, f'the "report-time" flag {LATE}'),
    (['--ensure-time'], {}, f'the "ensure-time" flag {LATE}'),
    (['--shuffle'], {}, f'the "shuffle" flag {LATE}'),
    (['--shuffle-seed', '3'], {}, f'the "shuffle-seed" option {LATE}'),
    (['--format', 'json'], {}, f'the "json" format {LATE}'),
    (['--format=junit'], {}, f'the "junit" format {LATE}'),
    (Z + ['--shuffle-seed', 'x1'], UNSTABLE,
     'argument for --shuffle-seed must be a number (error: invalid digit found in string)'),
    (['--include-ignored', '--ignored'], {}, 'the options --include-ignored and --ignored are mutually exclusive'),
    (['--test-threads', 'many'], {},
     'argument for --test-threads must be a number > 0 (error: invalid digit found in string)'),
    (['--test-threads='], {},
     'argument for --test-threads must be a number > 0 (error: cannot parse integer from empty string)'),
    (['--test-threads', '0'], {}, 'argument for --test-threads must not be 0'),
    (['--color=sometimes'], {}, 'argument for --color must be auto, always, or never (was sometimes)'),
    (['--format', 'xml'], {}, 'argument for --format must be pretty, terse, json or junit (was xml)'),
]

SETTING_FAULTS = [
    (Z + ['--report-time'], {'QEL_TEST_TIME_UNIT': '100'},
     'Duration variable QEL_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got 100'),
    (Z + ['--ensure-time'], {'QEL_TEST_TIME_INTEGRATION': '100,x'},
     'Duration value in variable QEL_TEST_TIME_INTEGRATION is expected to be a number, but got x'),
    (Z + ['--report-time'], {'QEL_TEST_TIME_DOCTEST': '200,100'},
     'Test execution warn time should be less or equal to the critical time'),
    (Z, {'QEL_TEST_SHUFFLE_SEED': '-1'}, 'QEL_TEST_SHUFFLE_SEED is `-1`, should be a number.'),
]


def refusal_cases():
    cases = []
    for args, env, text in REFUSALS:
        cases.append(Case(f'refused: {" ".join(args)}', 'selfcheck', args, dict(env),
                          stderr=f'error: {text}\n', status=101))
    for args, env, text in SETTING_FAULTS:
        cases.append(Case(f'setting fault: {text[:40]}', 'selfcheck', args, {**UNSTABLE, **env},
                          stderr=FAILURE_IN_MAIN.format(text) + HINT, status=101))
    # Settings nobody asked to read are not judged.
    cases.append(Case('bad time setting unread without a time option', 'selfcheck', ['--list'],
                      {'QEL_TEST_TIME_UNIT': 'x', 'QEL_TEST_SHUFFLE_SEED': 'x', 'QEL_TEST_THREADS': 'x'},
                      stdout=''.join(f'{n}: test\n' for n in CHECK_NAMES) + '\n4 tests, 0 benchmarks\n'))
    cases.append(Case('bad thread setting unread with --test-threads', 'selfcheck', ['--test-threads=1'],
                      {'QEL_TEST_THREADS': 'x'}, stdout=selfcheck_run(CHECK_NAMES)))
    return cases


def help_check(program_path):
    def check(stdout, stderr, status):
        problems = []
        text = stdout.decode()
        if not text.startswith(f'Usage: {program_path} [OPTIONS] [FILTERS...]\n\nOptions:\n'):
            problems.append('the help does not start with the usage line: ' + text[:80])
        for row in ('    -h, --help          Display this message\n',
                    '        --logfile PATH  Write logs to the specified file (deprecated)\n',
                    '    -Z unstable-options Enable flags reserved for experimental builds of the\n'):
            if row not in text:
                problems.append(f'missing row {row!r}')
        if '--nocapture' in text or '\nTest Attributes:\n' not in text or not text.endswith('.\n'):
            problems.append('the help lists the hidden synonym or lacks its closing section')
        if any(len(line) > 78 for line in text.split('\n')[1:90]):
            problems.append('an option row is wider than 78 columns')
        if stderr or status != 0:
            problems.append(f'stderr {stderr!r}, status {status}')
        return problems
    return check


def help_cases(programs):
    # Help wins over bad values and over -Z without the bootstrap marker.
    return [Case(f'help: {" ".join(args)}', 'selfcheck', args, check=help_check(programs['selfcheck']))
            for args in (['-h'], ['--help'], ['-hq'], ['--color=bad', '--test-threads=0', '-h'], Z + ['-h'])]


def selection_cases():
    d, r, f, h = CHECK_NAMES
    one = ['--test-threads', '1']
    return [
        Case('filter matching nothing', 'selfcheck', ['nothing_here'],
             stdout=header(0) + summary(0, filtered=4)),
        Case('substring filter', 'selfcheck', ['framing'], stdout=selfcheck_run([f], filtered=3)),
        Case('exact filter needs the whole name', 'selfcheck', ['--exact', 'framing'],
             stdout=header(0) + summary(0, filtered=4)),
        Case('exact whole name', 'selfcheck', ['--exact', f], stdout=selfcheck_run([f], filtered=3)),
        Case('filters before and after options', 'selfcheck', ['framing', '--test-threads=1', 'decodes'],
             stdout=selfcheck_run([d, f], filtered=2)),
        Case('free arguments after --', 'selfcheck', one + ['--', 'framing'],
             stdout=selfcheck_run([f], filtered=3)),
        Case('skip', 'selfcheck', one + ['--skip', 'framing'], stdout=selfcheck_run([d, r, h], filtered=1)),
        Case('skip drops every name containing it', 'selfcheck', one + ['--skip=host'],
             stdout=selfcheck_run([d, f], filtered=2)),
        Case('skip repeated', 'selfcheck', one + ['--skip=host', '--skip', 'decodes'],
             stdout=selfcheck_run([f], filtered=3)),
        Case('only ignored checks: none here', 'selfcheck', ['--ignored'],
             stdout=header(0) + summary(0, filtered=4)),
        Case('bench reports everything ignored', 'selfcheck', one + ['--bench'],
             stdout=header(4) + ''.join(f'test {n} ... ignored\n' for n in CHECK_NAMES) + summary(0, ignored=4)),
        Case('bench with test runs the checks', 'selfcheck', one + ['--bench', '--test'],
             stdout=selfcheck_run(CHECK_NAMES)),
        Case('bench keeps the should-fail mode on ignored lines', 'fixture',
             ['--bench', '--exact', 'should_fail_and_fails', 'passes'],
             stdout=header(2) + 'test passes ... ignored\ntest should_fail_and_fails - should panic ... ignored\n'
             + summary(0, ignored=2, filtered=fixture_out(2)), unordered=True),
        Case('include ignored runs them', 'fixture', one + ['--include-ignored', '--exact', 'ignored',
                                                            'ignored_with_reason'],
             stdout=header(2) + ok_lines(['ignored', 'ignored_with_reason']) + summary(2, filtered=fixture_out(2))),
        Case('ignored only', 'fixture', one + ['--ignored', 'ignored'],
             stdout=header(2) + ok_lines(['ignored', 'ignored_with_reason']) + summary(2, filtered=fixture_out(2))),
        Case('exclude should-fail checks', 'fixture', one + Z + ['--exclude-should-panic', 'should_fail'],
             {**UNSTABLE}, stdout=header(0) + summary(0, filtered=fixture_out(0))),
    ]


LISTING = ''.join(f'{n}: test\n' for n in CHECK_NAMES)


def json_parses(stdout, stderr, status):
    """Every line of the report must be one JSON object."""
    problems = []
    try:
        text = stdout.decode('utf-8')
    except UnicodeDecodeError as error:
        return [f'the report is not UTF-8: {error}']
    for line in text.splitlines():
        try:
            if not isinstance(json.loads(line), dict):
                problems.append(f'not an object: {line!r}')
        except ValueError as error:
            problems.append(f'not JSON: {line!r}: {error}')
    return problems


def json_lines_check(expected):
    """The masked text, with run times masked too, must equal `expected`."""
    def check(stdout, stderr, status):
        problems = []
        masked = re.sub(rb'"exec_time": \d+(\.\d+)?', b'"exec_time": <SECS>', stdout).decode()
        if masked != expected.text:
            problems.append(f'stdout differs:\n{masked}\nexpected:\n{expected.text}')
        if stderr.decode() != expected.stderr or status != expected.status:
            problems.append(f'stderr {stderr!r}, status {status}')
        return problems
    return check


class Expect:
    def __init__(self, text, stderr='', status=0):
        self.text, self.stderr, self.status = text, stderr, status


def discovered(name, ignore=False, message='', line=0, col=0, end=0, path=FIXTURE_SOURCE):
    return (f'{{ "type": "test", "event": "discovered", "name": "{name}", "ignore": {str(ignore).lower()}, '
            f'"ignore_message": "{message}", "source_path": "{path}", "start_line": {line}, '
            f'"start_col": {col}, "end_line": {line}, "end_col": {end} }}\n')


def line_of(source, text):
    """The line (from 1) of the fixture source that starts with `text`."""
    with open(os.path.join(HERE, '..', '..', '..', '..', source)) as file:
        return next(i for i, line in enumerate(file, 1) if line.startswith(text))


def listing_cases():
    ignored = line_of(FIXTURE_SOURCE, 'void ignored()')
    with_reason = line_of(FIXTURE_SOURCE, 'void ignored_with_reason()')
    fixture_json = ('{ "type": "suite", "event": "discovery" }\n'
                    + discovered('ignored', True, line=ignored, col=6, end=13)
                    + discovered('ignored_with_reason', True, 'needs a device', line=with_reason, col=6, end=25)
                    + '{ "type": "suite", "event": "completed", "tests": 2, "benchmarks": 0, "total": 2, '
                      '"ignored": 2 }\n')
    return [
        Case('list', 'selfcheck', ['--list'], stdout=LISTING + '\n4 tests, 0 benchmarks\n'),
        Case('list one', 'selfcheck', ['--list', 'framing'],
             stdout='tests::framing_marks_final_packet: test\n\n1 test, 0 benchmarks\n'),
        Case('list nothing', 'selfcheck', ['--list', 'nothing_here'], stdout='0 tests, 0 benchmarks\n'),
        Case('list nothing, junit', 'fixture', Z + ['--list', '--format=junit', 'nothing_here'], UNSTABLE,
             stdout='0 tests, 0 benchmarks\n'),
        Case('list nothing, terse', 'fixture', ['--list', '-q', 'nothing_here']),
        Case('list terse', 'selfcheck', ['--list', '-q'], stdout=LISTING),
        Case('list junit is the plain listing', 'selfcheck', Z + ['--list', '--format=junit'], UNSTABLE,
             stdout=LISTING + '\n4 tests, 0 benchmarks\n'),
        Case('list json', 'fixture', Z + ['--list', '--format', 'json', '--exact', 'ignored', 'ignored_with_reason'],
             UNSTABLE, raw_check=json_parses, check=json_lines_check(Expect(fixture_json))),
        Case('list never colours', 'selfcheck', ['--list', '--color', 'always'],
             stdout=LISTING + '\n4 tests, 0 benchmarks\n'),
        Case('list to a closed pipe', 'selfcheck', ['--list'], stdout_to='closed',
             stderr=IO_ERROR.format(32, 'BrokenPipe', 'Broken pipe'), status=101),
    ]


def terse_cases():
    fails_equality = (f"\nthread 'fails_equality' (<TID>) panicked at {FIXTURE_SOURCE}:<LINE>:<COL>:\n"
                      'assertion `left == right` failed\n  left: 2\n right: 3\n' + HINT)
    return [
        Case('terse', 'selfcheck', ['-q'], stdout=header(4) + '....' + summary(4)),
        Case('terse by format', 'selfcheck', ['--format', 'terse'], stdout=header(4) + '....' + summary(4)),
        Case('format beats quiet', 'selfcheck', ['-q', '--format', 'pretty', '--test-threads', '1'],
             stdout=selfcheck_run(CHECK_NAMES)),
        Case('terse with failures', 'fixture',
             ['-q', '--test-threads', '1', '--exact', 'passes', 'ignored', 'fails_equality', 'prints_and_passes'],
             stdout=header(4) + 'fails_equality --- FAILED\ni..'
             + '\nfailures:\n\n---- fails_equality stdout ----\n' + fails_equality + '\n'
             + '\nfailures:\n    fails_equality\n' + summary(2, failed=1, ignored=1, filtered=fixture_out(4)),
             status=101),
        Case('terse with shown output', 'fixture',
             ['-q', '--show-output', '--exact', 'prints_and_passes'],
             stdout=header(1) + '.' + '\nsuccesses:\n\n---- prints_and_passes stdout ----\n'
             'output of a passing check\nshown nowhere\n\n\nsuccesses:\n    prints_and_passes\n'
             + summary(1, filtered=fixture_out(1))),
        Case('terse lone ignored check with a reason', 'fixture', ['-q', '--exact', 'ignored_with_reason'],
             stdout=header(1) + 'i' + summary(0, ignored=1, filtered=fixture_out(1))
             + 'test: ignored_with_reason, ignore_message: needs a device\n\n'),
        Case('terse with only time-limit failures', 'many',
             Z + ['-q', '--ensure-time', '--exact', 'timing::slow'], {**UNSTABLE, 'QEL_TEST_TIME_UNIT': '10,20'},
             stdout=header(1) + 'timing::slow --- FAILED\n' + '\nfailures:\n\nfailures:\n'
             + summary(0, failed=1, filtered=102), status=101),
        Case('terse wraps after 87 checks', 'many', ['-q', 'many::'],
             stdout=header(100) + '.' * 87 + ' 87/100\n' + '.' * 13 + summary(100, filtered=3)),
    ]


def shown_output_cases():
    one = ['--test-threads', '1']
    return [
        Case('show output of passed checks', 'fixture', one + ['--show-output', '--exact', 'prints_and_passes',
                                                               'passes'],
             stdout=header(2) + ok_lines(['passes', 'prints_and_passes'])
             + '\nsuccesses:\n\n---- prints_and_passes stdout ----\noutput of a passing check\nshown nowhere\n\n'
             '\nsuccesses:\n    passes\n    prints_and_passes\n' + summary(2, filtered=fixture_out(2))),
        Case('no capture: checks print straight through', 'fixture', one + ['--nocapture', '--exact',
                                                                            'prints_and_passes'],
             stdout=header(1) + 'test prints_and_passes ... output of a passing check\nok\n' + summary(1, filtered=fixture_out(1)),
             stderr='shown nowhere\n'),
        Case('no capture: the failures section has no output blocks', 'fixture',
             one + ['--no-capture', '--exact', 'fails_equality'],
             stdout=header(1) + 'test fails_equality ... FAILED\n\nfailures:\n\nfailures:\n    fails_equality\n'
             + summary(0, failed=1, filtered=fixture_out(1)),
             stderr=f"\nthread 'fails_equality' (<TID>) panicked at {FIXTURE_SOURCE}:<LINE>:<COL>:\n"
             'assertion `left == right` failed\n  left: 2\n right: 3\n' + HINT, status=101),
        Case('no capture by setting', 'fixture', one + ['--exact', 'prints_and_passes'], {'QEL_TEST_NOCAPTURE': '1'},
             stdout=header(1) + 'test prints_and_passes ... output of a passing check\nok\n' + summary(1, filtered=fixture_out(1)),
             stderr='shown nowhere\n'),
        Case('capture setting 0 keeps capture', 'fixture', one + ['--exact', 'prints_and_passes'],
             {'QEL_TEST_NOCAPTURE': '0'}, stdout=selfcheck_like(['prints_and_passes'], fixture_out(1))),
    ]


def selfcheck_like(names, filtered):
    return header(len(names)) + ok_lines(names) + summary(len(names), filtered=filtered)


def json_cases():
    started = '{{ "type": "test", "event": "started", "name": "{}" }}\n'
    fixture_lines = (
        '{ "type": "suite", "event": "started", "test_count": 4 }\n'
        + started.format('ignored_with_reason')
        + '{ "type": "test", "name": "ignored_with_reason", "event": "ignored", "message": "needs a device" }\n'
        + started.format('passes')
        + '{ "type": "test", "name": "passes", "event": "ok", "exec_time": <SECS> }\n'
        + started.format('prints_and_passes')
        + '{ "type": "test", "name": "prints_and_passes", "event": "ok", "exec_time": <SECS> }\n'
        + started.format('should_fail_with_other_text')
        + '{ "type": "test", "name": "should_fail_with_other_text", "event": "failed", "exec_time": <SECS>, '
          f'"stdout": "\\nthread \'should_fail_with_other_text\' (<TID>) panicked at {FIXTURE_SOURCE}:<LINE>:<COL>:'
          '\\nanother failure\\n' + HINT.replace('\n', '\\n') + '", "message": "panic did not contain expected '
          'string\\n      panic message: \\"another failure\\"\\n expected substring: \\"expected text\\"" }\n'
        + '{ "type": "suite", "event": "failed", "passed": 2, "failed": 1, "ignored": 1, "measured": 0, '
          f'"filtered_out": {fixture_out(4)}, "exec_time": <SECS> }}\n')
    selfcheck_lines = ('{ "type": "suite", "event": "started", "test_count": 1, "shuffle_seed": 5 }\n'
                       + started.format(CHECK_NAMES[2])
                       + f'{{ "type": "test", "name": "{CHECK_NAMES[2]}", "event": "ok" }}\n'
                       + '{ "type": "suite", "event": "ok", "passed": 1, "failed": 0, "ignored": 0, "measured": 0, '
                         '"filtered_out": 3, "exec_time": <SECS> }\n')
    timed = ('{ "type": "suite", "event": "started", "test_count": 1 }\n' + started.format('timing::slow')
             + '{ "type": "test", "name": "timing::slow", "event": "failed", "exec_time": <SECS>, '
               '"reason": "time limit exceeded" }\n'
             + '{ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, "measured": 0, '
               '"filtered_out": 102, "exec_time": <SECS> }\n')
    shown = ('{ "type": "suite", "event": "started", "test_count": 1 }\n' + started.format('prints_and_passes')
             + '{ "type": "test", "name": "prints_and_passes", "event": "ok", '
               '"stdout": "output of a passing check\\nshown nowhere\\n" }\n'
             + '{ "type": "suite", "event": "ok", "passed": 1, "failed": 0, "ignored": 0, "measured": 0, '
               f'"filtered_out": {fixture_out(1)}, "exec_time": <SECS> }}\n')
    invalid = ('{ "type": "suite", "event": "started", "test_count": 1 }\n'
               + started.format('prints_invalid_utf8_and_fails')
               + '{ "type": "test", "name": "prints_invalid_utf8_and_fails", "event": "failed", '
                 '"stdout": "bytes \ufffd\ufffd end\\n\\nthread \'prints_invalid_utf8_and_fails\' (<TID>) '
                 f'panicked at {FIXTURE_SOURCE}:<LINE>:<COL>:\\nassertion failed: 1 > 2\\n' + HINT[:-1] + '\\n" }\n'
               + '{ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, "measured": 0, '
                 f'"filtered_out": {fixture_out(1)}, "exec_time": <SECS> }}\n')
    return [
        Case('json output with invalid UTF-8', 'fixture',
             Z + ['--format=json', '--exact', 'prints_invalid_utf8_and_fails'], UNSTABLE,
             raw_check=json_parses, check=json_lines_check(Expect(invalid, status=101))),
        Case('json run with failures', 'fixture',
             Z + ['--format', 'json', '--report-time', '--test-threads', '1', '--exact', 'passes',
                  'prints_and_passes', 'ignored_with_reason', 'should_fail_with_other_text'],
             UNSTABLE, raw_check=json_parses, check=json_lines_check(Expect(fixture_lines, status=101))),
        Case('json shuffled', 'selfcheck', Z + ['--format=json', '--shuffle-seed=5', 'framing'], UNSTABLE,
             raw_check=json_parses, check=json_lines_check(Expect(selfcheck_lines))),
        Case('json time limit', 'many', Z + ['--format=json', '--ensure-time', '--exact', 'timing::slow'],
             {**UNSTABLE, 'QEL_TEST_TIME_UNIT': '10,20'},
             raw_check=json_parses, check=json_lines_check(Expect(timed, status=101))),
        Case('json shows output of passed checks when asked', 'fixture',
             Z + ['--format=json', '--show-output', '--exact', 'prints_and_passes'], UNSTABLE,
             raw_check=json_parses, check=json_lines_check(Expect(shown))),
    ]


def junit_parses(xmllint):
    """The document must be one line that xmllint reads, with only the report's elements."""
    def check(stdout, stderr, status):
        problems = []
        done = subprocess.run([xmllint, '--noout', '-'], input=stdout, capture_output=True)
        if done.returncode != 0:
            return ['xmllint refuses the document: ' + done.stderr.decode()]
        root = ElementTree.fromstring(stdout)
        suites = list(root)
        if root.tag != 'testsuites' or [s.tag for s in suites] != ['testsuite']:
            return ['the document is not one testsuite inside testsuites']
        suite = suites[0]
        tags = [child.tag for child in suite]
        if tags[-2:] != ['system-out', 'system-err'] or any(t != 'testcase' for t in tags[:-2]):
            problems.append(f'unexpected children of testsuite: {tags}')
        for case in suite.findall('testcase'):
            if set(case.attrib) != {'classname', 'name', 'time'}:
                problems.append(f'testcase attributes {case.attrib}')
            for child in case:
                if child.tag not in ('failure', 'system-out'):
                    problems.append(f'testcase child {child.tag}')
                if child.tag == 'failure' and child.get('type') not in ('assert', 'timeout'):
                    problems.append(f'failure type {child.get("type")}')
        if stdout.count(b'\n') != 1 or not stdout.endswith(b'\n'):
            problems.append('the document is not a single line')
        return problems
    return check


def junit_check(expected, status):
    def check(stdout, stderr, ran_status):
        problems = []
        masked = re.sub(rb'time="\d+(\.\d+)?"', b'time="<SECS>"', stdout).decode()
        if masked != expected:
            problems.append(f'stdout differs:\n{masked}\nexpected:\n{expected}')
        if stderr or ran_status != status:
            problems.append(f'stderr {stderr!r}, status {ran_status}')
        return problems
    return check


def junit_cases(programs):
    head = '<?xml version="1.0" encoding="UTF-8"?><testsuites>'
    suite = ('<testsuite name="test" package="test" id="0" errors="0" failures="{}" tests="{}" skipped="{}" >')
    tail = '<system-out/><system-err/></testsuite></testsuites>\n'

    report = (f"thread 'prints_and_fails' (<TID>) panicked at {FIXTURE_SOURCE}:<LINE>:<COL>:")
    fixture_doc = (head + suite.format(3, 6, 1)
                   + '<testcase classname="unit" name="passes" time="<SECS>"/>'
                   + '<testcase classname="unit" name="prints_and_fails" time="<SECS>"><failure type="assert"/>'
                   + '<system-out>' + '<![CDATA[to standard output 42]]>&#xA;<![CDATA[to standard error]]>&#xA;'
                     '<![CDATA[to the log stream]]>&#xA;<![CDATA[through print with "a quoted text"]]>&#xA;&#xA;'
                     f'<![CDATA[{report}]]>&#xA;<![CDATA[assertion `left == right` failed: the texts differ]]>&#xA;'
                     '<![CDATA[  left: "left"]]>&#xA;<![CDATA[ right: "right"]]>&#xA;'
                     f'<![CDATA[{HINT[:-1]}]]>&#xA;<![CDATA[]]>'
                   + '</system-out></testcase>'
                   + '<testcase classname="unit" name="prints_and_passes" time="<SECS>"><system-out>'
                     '<![CDATA[output of a passing check]]>&#xA;<![CDATA[shown nowhere]]>&#xA;<![CDATA[]]>'
                     '</system-out></testcase>'
                   + '<testcase classname="unit" name="should_fail_but_passes" time="<SECS>"><failure message="test '
                     f'did not panic as expected at {FIXTURE_SOURCE}:<LINE>:<COL>" type="assert"/></testcase>'
                   + '<testcase classname="unit" name="throws_a_foreign_exception" time="<SECS>"><failure '
                     'type="assert"/><system-out>'
                   + '<![CDATA[]]>&#xA;<![CDATA[thread \'throws_a_foreign_exception\' (<TID>) panicked at '
                     f'{FIXTURE_SOURCE}:<LINE>:<COL>:]]>&#xA;<![CDATA[a foreign failure]]>&#xA;<![CDATA[]]>'
                   + '</system-out></testcase>' + tail)
    selfcheck_doc = (head + suite.format(0, 4, 0)
                     + ''.join(f'<testcase classname="tests" name="{n[7:]}" time="<SECS>"/>' for n in CHECK_NAMES)
                     + tail)
    timed_doc = (head + suite.format(1, 2, 0)
                 + '<testcase classname="timing" name="fast" time="<SECS>"/>'
                 + '<testcase classname="timing" name="slow" time="<SECS>"><failure type="timeout"/></testcase>'
                 + tail)
    invalid_doc = (head + suite.format(1, 1, 0)
                   + '<testcase classname="unit" name="prints_invalid_utf8_and_fails" time="<SECS>"><failure '
                     'type="assert"/><system-out><![CDATA[bytes \ufffd\ufffd end]]>&#xA;&#xA;<![CDATA[thread '
                     f"'prints_invalid_utf8_and_fails' (<TID>) panicked at {FIXTURE_SOURCE}:<LINE>:<COL>:]]>&#xA;"
                     '<![CDATA[assertion failed: 1 > 2]]>&#xA;' + f'<![CDATA[{HINT[:-1]}]]>&#xA;<![CDATA[]]>'
                   + '</system-out></testcase>' + tail)
    carriage_doc = (head + suite.format(0, 1, 0)
                    + '<testcase classname="unit" name="prints_carriage_returns" time="<SECS>"><system-out>'
                      '<![CDATA[one]]>&#xD;&#xA;<![CDATA[two]]>&#xD;<![CDATA[three]]>&#xA;<![CDATA[]]>'
                      '</system-out></testcase>' + tail)

    def carriage_returns_read_back(stdout, stderr, status):
        out = ElementTree.fromstring(stdout).find('testsuite/testcase/system-out')
        return [] if out is not None and out.text == 'one\r\ntwo\rthree\n' else [f'read back as {out.text!r}']

    xmllint = programs['xmllint']
    return [
        Case('junit keeps carriage returns', 'fixture',
             Z + ['--format=junit', '--show-output', '--exact', 'prints_carriage_returns'], UNSTABLE,
             check=junit_check(carriage_doc, 0),
             raw_check=lambda *ran: junit_parses(xmllint)(*ran) + carriage_returns_read_back(*ran)),
        Case('junit output with invalid UTF-8', 'fixture',
             Z + ['--format=junit', '--exact', 'prints_invalid_utf8_and_fails'], UNSTABLE,
             check=junit_check(invalid_doc, 101), raw_check=junit_parses(xmllint)),
        Case('junit run with failures and shown output', 'fixture',
             Z + ['--format', 'junit', '--show-output', '--test-threads', '1', '--exact', 'passes', 'ignored',
                  'prints_and_passes', 'prints_and_fails', 'should_fail_but_passes', 'throws_a_foreign_exception'],
             UNSTABLE, check=junit_check(fixture_doc, 101), raw_check=junit_parses(xmllint)),
        Case('junit run', 'selfcheck', Z + ['--format=junit', '--test-threads=1'], UNSTABLE,
             check=junit_check(selfcheck_doc, 0), raw_check=junit_parses(xmllint)),
        Case('junit time limit', 'many', Z + ['--format=junit', '--ensure-time', '--test-threads=1',
                                              '--exact', 'timing::fast', 'timing::slow'],
             {**UNSTABLE, 'QEL_TEST_TIME_UNIT': '10,20'}, check=junit_check(timed_doc, 101),
             raw_check=junit_parses(xmllint)),
    ]


def shuffle_cases():
    d, r, f, h = CHECK_NAMES
    one = ['--test-threads', '1']
    seed_check = re.compile(r'\nrunning 4 tests \(shuffle seed: \d+\)\n')

    def any_seed(stdout, stderr, status):
        text = stdout.decode()
        lines = sorted(line for line in text.splitlines() if line.startswith('test tests::'))
        problems = [] if seed_check.match(text) else [f'no shuffle note in {text[:60]!r}']
        if lines != [f'test {n} ... ok' for n in CHECK_NAMES] or status != 0 or stderr:
            problems.append(f'unexpected run: {text!r} {stderr!r} {status}')
        return problems

    return [
        Case('shuffle seed 0', 'selfcheck', one + Z + ['--shuffle-seed', '0'], UNSTABLE,
             stdout=header(4, 0) + ok_lines([h, f, r, d]) + summary(4)),
        Case('shuffle seed 12345', 'selfcheck', one + Z + ['--shuffle', '--shuffle-seed=12345'], UNSTABLE,
             stdout=header(4, 12345) + ok_lines([f, h, r, d]) + summary(4)),
        Case('shuffle seed setting', 'selfcheck', one + Z, {**UNSTABLE, 'QEL_TEST_SHUFFLE_SEED': '12345'},
             stdout=header(4, 12345) + ok_lines([f, h, r, d]) + summary(4)),
        Case('seed setting unread without -Z', 'selfcheck', one, {'QEL_TEST_SHUFFLE_SEED': '12345'},
             stdout=selfcheck_run(CHECK_NAMES)),
        Case('shuffle by clock', 'selfcheck', one + Z + ['--shuffle'], UNSTABLE, check=any_seed),
        Case('shuffle by setting', 'selfcheck', one + Z, {**UNSTABLE, 'QEL_TEST_SHUFFLE': 'yes'}, check=any_seed),
    ]


# The failing result's line, then the failures section of a run stopped by --fail-fast.
FAILS_BOOLEAN_FAST = ('test fails_boolean ... FAILED\n' + '\nfailures:\n\n---- fails_boolean stdout ----\n'
                      + f"\nthread 'fails_boolean' (<TID>) panicked at {FIXTURE_SOURCE}:<LINE>:<COL>:\n"
                      + 'assertion failed: name.starts_with("TEXCPT_")\n' + HINT + '\n'
                      + '\nfailures:\n    fails_boolean\n')

# A run that waits for a check that never returns never ends; one that does not wait ends at
# once. The margin keeps a loaded machine from turning the second into the first.
FAIL_FAST_TIMEOUT_SECONDS = 5


def time_cases():
    one = ['--test-threads', '1']
    limits = {**UNSTABLE, 'QEL_TEST_TIME_UNIT': '10,20'}
    timed = 'test timing::fast ... ok <<TIME>s>\n'
    return [
        Case('ensure time fails the slow unit check', 'many', one + Z + ['--ensure-time', 'timing::'], limits,
             stdout=header(3) + timed
             + 'test timing::slow ... FAILED (time limit exceeded) <<TIME>s>\n'
             + 'test timing::slow_integration ... ok <<TIME>s>\n'
             + '\nfailures (time limit exceeded):\n\nfailures (time limit exceeded):\n    timing::slow\n'
             + summary(2, failed=1, filtered=100), status=101),
        Case('report time only reports', 'many', one + Z + ['--report-time', 'timing::'], limits,
             stdout=header(3) + timed + 'test timing::slow ... ok <<TIME>s>\n'
             + 'test timing::slow_integration ... ok <<TIME>s>\n' + summary(3, filtered=100)),
        Case('default unit limits', 'many', one + Z + ['--ensure-time', 'timing::slow'], UNSTABLE,
             stdout=header(2) + 'test timing::slow ... ok <<TIME>s>\n'
             + 'test timing::slow_integration ... ok <<TIME>s>\n' + summary(2, filtered=101)),
        Case('terse ignores time reporting', 'many', Z + ['-q', '--report-time', '--exact', 'timing::fast'],
             limits, stdout=header(1) + '.' + summary(1, filtered=102)),
        Case('fail fast', 'fixture', one + Z + ['--fail-fast', '--exact', 'passes', 'fails_boolean',
                                                'fails_equality'], UNSTABLE,
             stdout=header(3) + FAILS_BOOLEAN_FAST + summary(0, failed=1, filtered=fixture_out(3)), status=101),
        *[Case(f'fail fast leaves a check that never returns, {threads} thread(s)', 'fixture',
               Z + ['--fail-fast', '--test-threads', threads, '--include-ignored', '--exact', 'fails_boolean',
                    'waits_forever'], UNSTABLE,
               stdout=header(2) + FAILS_BOOLEAN_FAST + summary(0, failed=1, filtered=fixture_out(2)),
               status=101, timeout=FAIL_FAST_TIMEOUT_SECONDS)
          for threads in ('2', '1')],
    ]


def no_color_cases(terminfo, red, green, reset):
    """NO_COLOR with any text turns colour off where colour is automatic, on a terminal."""
    term = {'TERM': 'xterm-256color', 'TERMINFO': terminfo}
    args = ['--test-threads', '1', '--exact', 'passes']
    tail = f'0 failed; 0 ignored; 0 measured; {fixture_out(1)} filtered out; finished in <TIME>s\n\n'
    coloured = (header(1) + f'test passes ... {green}ok{reset}\n'
                + f'\ntest result: {green}ok{reset}. 1 passed; ' + tail)
    plain = header(1) + 'test passes ... ok\n' + '\ntest result: ok. 1 passed; ' + tail
    return [
        Case('colour auto on a terminal', 'fixture', args, term, stdout=coloured, stdout_to='terminal'),
        Case('NO_COLOR turns auto colour off', 'fixture', args, {**term, 'NO_COLOR': '1'}, stdout=plain,
             stdout_to='terminal'),
        Case('an empty NO_COLOR changes nothing', 'fixture', args, {**term, 'NO_COLOR': ''}, stdout=coloured,
             stdout_to='terminal'),
        Case('colour always beats NO_COLOR', 'fixture', args + ['--color=always'], {**term, 'NO_COLOR': '1'},
             stdout=coloured),
    ]


def colour_cases(terminfo):
    red, green, reset = '\x1b[31m', '\x1b[32m', '\x1b(B\x1b[m'
    term = {'TERM': 'xterm-256color', 'TERMINFO': terminfo}
    one = ['--test-threads', '1']
    f = CHECK_NAMES[2]
    coloured = (header(1) + f'test {f} ... {green}ok{reset}\n'
                + f'\ntest result: {green}ok{reset}. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; '
                  'finished in <TIME>s\n\n')
    return [
        Case('colour always', 'selfcheck', one + ['--color', 'always', 'framing'], term, stdout=coloured),
        Case('colour auto on a pipe', 'selfcheck', one + ['framing'], term, stdout=selfcheck_run([f], filtered=3)),
        Case('colour never', 'selfcheck', one + ['--color=never', 'framing'], term,
             stdout=selfcheck_run([f], filtered=3)),
        Case('colour always on a dumb terminal', 'selfcheck', one + ['--color', 'always', 'framing'],
             {'TERM': 'dumb', 'TERMINFO': terminfo}, stdout=selfcheck_run([f], filtered=3)),
        Case('colour always without a terminal name', 'selfcheck', one + ['--color', 'always', 'framing'],
             {'TERMINFO': terminfo}, stdout=selfcheck_run([f], filtered=3)),
        Case('colour always with an unknown terminal', 'selfcheck', one + ['--color', 'always', 'framing'],
             {'TERM': 'no-such-terminal', 'TERMINFO': terminfo}, stdout=selfcheck_run([f], filtered=3)),
        Case('coloured time and failure words', 'many', one + Z + ['--color=always', '--ensure-time', 'timing::s'],
             {**UNSTABLE, **term, 'QEL_TEST_TIME_UNIT': '10,20', 'QEL_TEST_TIME_INTEGRATION': '10,600000'},
             stdout=header(2) + f'test timing::slow ... {red}FAILED (time limit exceeded){reset}{red} <<TIME>s>{reset}\n'
             + f'test timing::slow_integration ... {green}ok{reset}\x1b[33m <<TIME>s>{reset}\n'
             + '\nfailures (time limit exceeded):\n\nfailures (time limit exceeded):\n    timing::slow\n'
             + f'\ntest result: {red}FAILED{reset}. 1 passed; 1 failed; 0 ignored; 0 measured; 101 filtered out; '
               'finished in <TIME>s\n\n', status=101),
        *no_color_cases(terminfo, red, green, reset),
        Case('terse colours', 'fixture', ['-q', '--color=always', '--exact', 'passes', 'ignored', 'fails_equality'],
             term, check=lambda out, err, status: [] if (
                 f'fails_equality --- {red}FAILED{reset}\n'.encode() in out
                 and f'{green}.{reset}'.encode() in out and f'\x1b[33mi{reset}'.encode() in out) else [repr(out)]),
    ]


def logfile_cases(workdir):
    log = os.path.join(workdir, 'run.log')
    listed = os.path.join(workdir, 'list.log')
    one = ['--test-threads', '1']

    def log_holds(path, expected, stdout_expected, status_expected=0):
        def check(stdout, stderr, status):
            problems = []
            with open(path, 'rb') as file:
                text = re.sub(rb'<\d+\.\d{3}s>', b'<<TIME>s>', file.read()).decode()
            if text != expected:
                problems.append(f'log holds {text!r}, expected {expected!r}')
            if stdout.decode() != stdout_expected:
                problems.append(f'stdout {stdout.decode()!r}')
            if stderr.decode() != WARNING or status != status_expected:
                problems.append(f'stderr {stderr!r}, status {status}')
            mode = os.stat(path).st_mode & 0o777
            if mode != 0o666 & ~0o022:
                problems.append(f'log file mode {oct(mode)}')
            return problems
        return check

    fixture_log = ('ignored: ends the process aborts_the_process\n'
                   'failed fails_equality\n'
                   'ignored: needs a device ignored_with_reason\n'
                   'ok passes\n'
                   'failed: panic did not contain expected string\n      panic message: "another failure"\n'
                   ' expected substring: "expected text" should_fail_with_other_text\n')
    timed_log = 'ok timing::fast <<TIME>s>\nfailed (time limit exceeded) timing::slow <<TIME>s>\n'
    closed_log = os.path.join(workdir, 'closed.log')

    def log_stays_empty(stdout, stderr, status):
        # The log must not take the place of standard output: the report cannot be written.
        problems = []
        expected = WARNING + IO_ERROR.format(9, 'Uncategorized', 'Bad file descriptor')
        if (stderr.decode(), status) != (expected, 101):
            problems.append(f'stderr {stderr!r}, status {status}')
        with open(closed_log, 'rb') as file:
            if file.read():
                problems.append('the report went into the log file')
        return problems

    # A FIFO nobody reads is refused at once; one with a reader gets the log.
    unread_fifo = os.path.join(workdir, 'unread.fifo')
    os.mkfifo(unread_fifo)
    read_fifo = os.path.join(workdir, 'read.fifo')
    os.mkfifo(read_fifo)
    reader = os.open(read_fifo, os.O_RDONLY | os.O_NONBLOCK)

    def fifo_got_the_log(stdout, stderr, status):
        try:
            got = os.read(reader, 1 << 16).decode()
        finally:
            os.close(reader)
        expected = ''.join(f'test {n}\n' for n in CHECK_NAMES)
        problems = [] if got == expected else [f'the FIFO got {got!r}']
        if (stdout.decode(), stderr.decode(), status) != (LISTING + '\n4 tests, 0 benchmarks\n', WARNING, 0):
            problems.append(f'stdout {stdout!r}, stderr {stderr!r}, status {status}')
        return problems

    stale = os.path.join(workdir, 'stale.log')
    with open(stale, 'w') as file:
        file.write('left from an earlier run, and longer than the new log\n' * 10)
    return [
        Case('log file of a run', 'fixture',
             one + ['--logfile', log, '-q', '--exact', 'passes', 'aborts_the_process', 'ignored_with_reason',
                    'should_fail_with_other_text', 'fails_equality'],
             check=lambda out, err, status: log_holds(log, fixture_log, out.decode(), 101)(out, err, status)),
        Case('log file with run times', 'many', one + Z + ['--ensure-time', '--logfile=' + stale, '-q',
                                                           '--exact', 'timing::fast', 'timing::slow'],
             {**UNSTABLE, 'QEL_TEST_TIME_UNIT': '10,20'},
             check=lambda out, err, status: log_holds(stale, timed_log, out.decode(), 101)(out, err, status)),
        Case('log file of a listing', 'selfcheck', ['--list', '--logfile', listed],
             check=log_holds(listed, ''.join(f'test {n}\n' for n in CHECK_NAMES),
                             LISTING + '\n4 tests, 0 benchmarks\n')),
        Case('log file on a full disk', 'selfcheck', one + ['--logfile', '/dev/full'],
             stdout=header(4) + f'test {CHECK_NAMES[0]} ... ok\n',
             stderr=WARNING + IO_ERROR.format(28, 'StorageFull', 'No space left on device'), status=101),
        Case('listing with the log on a full disk', 'selfcheck', ['--list', '--logfile', '/dev/full'],
             stdout=f'{CHECK_NAMES[0]}: test\n',
             stderr=WARNING + IO_ERROR.format(28, 'StorageFull', 'No space left on device'), status=101),
        Case('log file with standard output closed', 'fixture', one + ['--logfile', closed_log, '--exact', 'passes'],
             stdout_to='no descriptor', check=log_stays_empty),
        Case('log file in a missing directory', 'selfcheck', ['--logfile', os.path.join(workdir, 'no', 'x.log')],
             stderr=WARNING + IO_ERROR.format(2, 'NotFound', 'No such file or directory'), status=101),
        Case('log file that is a FIFO nobody reads', 'selfcheck', ['--logfile', unread_fifo],
             stderr=WARNING + f'error: the log file "{unread_fifo}" is a FIFO that no process reads; '
             'start its reader first\n', status=101, timeout=FAIL_FAST_TIMEOUT_SECONDS),
        Case('log file that is a FIFO with a reader', 'selfcheck', ['--list', '--logfile', read_fifo],
             check=fifo_got_the_log, timeout=FAIL_FAST_TIMEOUT_SECONDS),
    ]


def returned_text_cases(xmllint):
    """A check that returns a failure text shows it where a failing assertion's text goes."""
    name = 'device::returns_a_failure_text'
    printed = 'printed before the failure\n'
    error = 'Error: the device answered "busy" <twice>\n'
    failed_names = f'\nfailures:\n    {name}\n' + summary(0, failed=1)
    section = f'\nfailures:\n\n---- {name} stdout ----\n' + printed + error + '\n' + failed_names
    json_doc = ('{ "type": "suite", "event": "started", "test_count": 1 }\n'
                f'{{ "type": "test", "event": "started", "name": "{name}" }}\n'
                f'{{ "type": "test", "name": "{name}", "event": "failed", "stdout": "'
                + (printed + error).replace('"', '\\"').replace('\n', '\\n') + '" }\n'
                '{ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, "measured": 0, '
                '"filtered_out": 0, "exec_time": <SECS> }\n')
    junit_doc = ('<?xml version="1.0" encoding="UTF-8"?><testsuites><testsuite name="test" package="test" id="0" '
                 'errors="0" failures="1" tests="1" skipped="0" ><testcase classname="device" '
                 'name="returns_a_failure_text" time="<SECS>"><failure type="assert"/><system-out>'
                 '<![CDATA[printed before the failure]]>&#xA;<![CDATA[Error: the device answered "busy" <twice>]]>'
                 '&#xA;<![CDATA[]]></system-out></testcase><system-out/><system-err/></testsuite></testsuites>\n')
    return [
        Case('returned failure text, pretty', 'returned', stdout=header(1) + f'test {name} ... FAILED\n' + section,
             status=101),
        Case('returned failure text, terse', 'returned', ['-q'],
             stdout=header(1) + f'{name} --- FAILED\n' + section, status=101),
        Case('returned failure text, json', 'returned', Z + ['--format=json'], UNSTABLE, raw_check=json_parses,
             check=json_lines_check(Expect(json_doc, status=101))),
        Case('returned failure text, junit', 'returned', Z + ['--format=junit'], UNSTABLE,
             check=junit_check(junit_doc, 101), raw_check=junit_parses(xmllint)),
        Case('returned failure text without capture goes to standard error', 'returned',
             ['--nocapture', '--test-threads', '1'],
             stdout=header(1) + f'test {name} ... ' + printed + 'FAILED\n\nfailures:\n' + failed_names,
             stderr=error, status=101),
    ]


GROUPS = {
    'refusals': lambda ctx: refusal_cases(),
    'help': lambda ctx: help_cases(ctx['programs']),
    'selection': lambda ctx: selection_cases(),
    'listing': lambda ctx: listing_cases(),
    'terse': lambda ctx: terse_cases(),
    'output': lambda ctx: shown_output_cases(),
    'json': lambda ctx: json_cases(),
    'junit': lambda ctx: junit_cases(ctx['programs']),
    'shuffle': lambda ctx: shuffle_cases(),
    'time': lambda ctx: time_cases(),
    'colour': lambda ctx: colour_cases(ctx['terminfo']),
    'logfile': lambda ctx: logfile_cases(ctx['workdir']),
    'returned': lambda ctx: returned_text_cases(ctx['programs']['xmllint']),
}


def main():
    """Arguments: the group of cases to run (see GROUPS), then program=path pairs."""
    group, programs = sys.argv[1], dict(arg.split('=', 1) for arg in sys.argv[2:])
    os.umask(0o022)
    with tempfile.TemporaryDirectory() as workdir:
        terminfo = os.path.join(workdir, 'terminfo')
        os.mkdir(terminfo)
        subprocess.run([programs['tic'], '-o', terminfo, os.path.join(HERE, 'terminfo.src')], check=True)
        listing = subprocess.run([programs['fixture'], '--list', '-q'], capture_output=True, check=True)
        FIXTURE_SIZE[0] = listing.stdout.count(b'\n')
        cases = GROUPS[group]({'programs': programs, 'terminfo': terminfo, 'workdir': workdir})
        sys.exit(run_cases(cases, programs))


if __name__ == '__main__':
    main()
