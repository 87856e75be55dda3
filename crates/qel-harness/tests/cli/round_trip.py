#!/usr/bin/env python3
"""Round trips of the machine-readable reports: what a JSON reader and an XML parser read back
from the reports of awkward_texts.cpp must be exactly the texts that went in.

Usage: round_trip.py texts=<path> xmllint=<path>

JSON carries every character; each invalid UTF-8 sequence reads back as U+FFFD, as Python's
own lossy decoding gives. JUnit carries the same, except the characters XML 1.0 cannot hold
(C0 controls other than tab, line feed and carriage return, U+FFFE, U+FFFF), which read back
as the text \\u{hex}.
"""

import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
from e2e import Case, run  # noqa: E402

UNSTABLE = {'QEL_TEST_BOOTSTRAP': ''}
Z = ['-Zunstable-options']

# The table of awkward_texts.cpp, as bytes.
NAMES = [
    b'names::"quoted\\back\\"slash"',
    b'names::bad\xffbyte\xe2\x82',
    b'names::controls\x01\x1b\t\x7f',
    b'names::line\xe2\x80\xa8separator\xe2\x80\xa9',
    b"names::markup<&>]]>'\n",
]
IGNORED = NAMES[1]
IGNORE_MESSAGE = b'needs \xc0\xaf the "device"\x01\t\\'
NOT_FAILING = b'texts::does_not_fail'
NOT_FAILING_PATH = b'dir\twith "quotes" <&>\r\nline\x01\xed\xa0\x80.cpp'
NOT_FAILING_MESSAGE = b'test did not panic as expected at ' + NOT_FAILING_PATH + b':7:3'
PRINTS = 'texts::prints_given_bytes'
# What the printing check's returned failure text adds after the bytes it printed.
PRINTS_ERROR = b'Error: printed the given bytes\n'

# Outputs of the printing check: (what, bytes, times printed).
OUTPUTS = [
    ('every byte value in order', bytes(range(256)), 1),
    ('NUL between text', b'a\x00b\x00\n', 1),
    ('openings and ends of sections before line ends',
     b'<![CDATA[\n]]>\n<![CDATA[\r\n<![CDATA[<![CDATA[]]>]]]]><?xml?>\n\n', 1),
    ('line ends: CR LF, lone CR, blank lines, leading and trailing',
     b'\n\r\na\rb\r\r\n\n\nc\n', 1),
    ('separators, non-characters, byte order mark, astral characters',
     '\u2028 \u2029 \ufffe \uffff \ufeff \U0001f600 \U0010ffff \U0001fffe'.encode(), 1),
    ('surrogates, overlongs, above the last code point, cut-off sequences',
     b'\xed\xa0\x80 \xed\xbf\xbf \xc0\xaf \xe0\x80\xaf \xf4\x90\x80\x80 \xe2\x82\n\xe2\x82 \xf0', 1),
    ('JSON escapes and markup', b'"\\/\b\f\t <&> \'"', 1),
    ('a long output', b'line ]]> \x1b[0m <![CDATA[\r\n\xff \xe2\x80\xa8 "q"\\\n', 40000),
]


def lossy(data):
    return data.decode('utf-8', 'replace')


def xml_readable(data):
    """What an XML parser reads back from the report of `data`."""
    return ''.join(f'\\u{{{ord(c):x}}}' if (ord(c) < 0x20 and c not in '\t\n\r') or c in '\ufffe\uffff'
                   else c for c in lossy(data))


def ran(program, args, env=None):
    return run(program, Case('', '', args=Z + args, env={**UNSTABLE, **(env or {})}))


def json_events(stdout):
    """The report's events, or the problem that stops a reader."""
    try:
        text = stdout.decode('utf-8')
    except UnicodeDecodeError as error:
        return None, f'the report is not UTF-8: {error}: {stdout[:200]!r}'
    try:
        return [json.loads(line) for line in text.split('\n')[:-1]], None
    except ValueError as error:
        return None, f'not JSON: {error}'


def junit_document(xmllint, stdout):
    """The report's root element, or the problem that stops a parser."""
    done = subprocess.run([xmllint, '--noout', '-'], input=stdout, capture_output=True)
    if done.returncode != 0:
        return None, 'xmllint refuses the document: ' + done.stderr.decode(errors='replace')[:500]
    try:
        return ElementTree.fromstring(stdout), None
    except ElementTree.ParseError as error:
        return None, f'ElementTree refuses the document: {error}'


def expect(problems, what, got, wanted):
    if got != wanted:
        problems.append(f'{what}: read back {got!r}, expected {wanted!r}'[:2000])


def name_cases(texts, xmllint):
    problems = []
    filters = ['names::', NOT_FAILING.decode()]

    out = ran(texts, ['--format', 'json', '--test-threads', '1'] + filters)
    events, problem = json_events(out.stdout)
    if problem:
        return [f'json run: {problem}']
    started = [e['name'] for e in events if e.get('event') == 'started' and e['type'] == 'test']
    expect(problems, 'json names of started checks', started, [lossy(n) for n in NAMES + [NOT_FAILING]])
    results = {e['name']: e for e in events if e['type'] == 'test' and e['event'] != 'started'}
    expect(problems, 'json ignore reason', results.get(lossy(IGNORED), {}).get('message'), lossy(IGNORE_MESSAGE))
    expect(problems, 'json failure message', results.get(lossy(NOT_FAILING), {}).get('message'),
           lossy(NOT_FAILING_MESSAGE))

    out = ran(texts, ['--list', '--format', 'json'] + filters)
    events, problem = json_events(out.stdout)
    if problem:
        return problems + [f'json listing: {problem}']
    found = {e['name']: e for e in events if e.get('event') == 'discovered'}
    expect(problems, 'json listed names', sorted(found), sorted(lossy(n) for n in NAMES + [NOT_FAILING]))
    expect(problems, 'json listed ignore reason', found.get(lossy(IGNORED), {}).get('ignore_message'),
           lossy(IGNORE_MESSAGE))
    expect(problems, 'json listed source path', found.get(lossy(NOT_FAILING), {}).get('source_path'),
           lossy(NOT_FAILING_PATH))

    out = ran(texts, ['--format', 'junit', '--include-ignored', '--test-threads', '1'] + filters)
    root, problem = junit_document(xmllint, out.stdout)
    if problem:
        return problems + [f'junit run: {problem}']
    cases = root.findall('testsuite/testcase')
    expect(problems, 'junit names', [(c.get('classname'), c.get('name')) for c in cases],
           [tuple(xml_readable(part) for part in n.rsplit(b'::', 1)) for n in NAMES + [NOT_FAILING]])
    failure = root.find('testsuite/testcase/failure')
    expect(problems, 'junit failure message', failure.get('message') if failure is not None else None,
           xml_readable(NOT_FAILING_MESSAGE))
    return problems


def output_cases(texts, xmllint, what, data, times):
    problems = []
    env = {'QEL_ROUND_TRIP_OUTPUT': data.hex(), 'QEL_ROUND_TRIP_REPEAT': str(times)}
    out = ran(texts, ['--format', 'json', '--exact', PRINTS], env)
    events, problem = json_events(out.stdout)
    if problem:
        problems.append(f'json: {problem}')
    else:
        printed = [e.get('stdout') for e in events if e.get('name') == PRINTS and e['event'] == 'failed']
        expect(problems, 'json stdout', printed, [lossy(data * times + PRINTS_ERROR)])

    out = ran(texts, ['--format', 'junit', '--exact', PRINTS], env)
    root, problem = junit_document(xmllint, out.stdout)
    if problem:
        problems.append(f'junit: {problem}')
    else:
        printed = [e.text for e in root.findall('testsuite/testcase/system-out')]
        expect(problems, 'junit system-out', printed, [xml_readable(data * times + PRINTS_ERROR)])
        if out.stdout.count(b'\n') != 1:
            problems.append('the junit document is not a single line')
    return [f'{what}: {p}' for p in problems]


def main():
    programs = dict(arg.split('=', 1) for arg in sys.argv[1:])
    texts, xmllint = programs['texts'], programs['xmllint']
    cases = [('names, ignore reason and source path', lambda: name_cases(texts, xmllint))]
    cases += [(f'output: {what}', lambda w=what, d=data, t=times: output_cases(texts, xmllint, w, d, t))
              for what, data, times in OUTPUTS]
    failed = 0
    for name, case in cases:
        problems = case()
        print(('FAIL ' if problems else 'ok   ') + name)
        for problem in problems:
            print(problem)
        failed += bool(problems)
    print(f'{len(cases) - failed} of {len(cases)} cases hold')
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
