#!/usr/bin/env python3
"""Writes the check table of one C++ source file.

A check is a function with no parameters, defined on the line after a `QEL_CHECK(...)` marker
inside the root namespace (or a namespace nested in it). Its table name is its namespace path
below the root namespace joined with `::`. The marker's arguments, separated by commas:
    ignore                     the check is ignored
    ignore = "reason"          ignored, with a reason
    should_fail                passes only by failing
    should_fail = "text"       passes only by failing with a text that contains "text"
    kind = unit|integration|doc|unknown
Namespaces are followed by their braces: a `namespace a::b {` (or `inline namespace`, or an
anonymous `namespace {`) opens one, and the brace that matches its own closes it, whatever
comment follows. Braces inside comments, string and character literals do not count.

The output defines, in the table namespace (the root namespace unless --table-namespace names
another), `CHECKS` (a span over the table, sorted by name in byte order) and `main()`, which
hands CHECKS to the runner's static entry. Each entry records where the function's name
stands: start line and column (from 1) of its first character, end column just past its last.
"""

import argparse
import re
import sys

MARKER = re.compile(r'^\s*QEL_CHECK\((?P<args>.*)\)\s*$')
FUNCTION = re.compile(r'^(?P<returns>.*?)\b(?P<name>[A-Za-z_]\w*)\s*\(\s*(?:void\s*)?\)')
STRING = r'"(?:[^"\\]|\\.)*"'
ARGUMENT = re.compile(r'\s*(?P<key>[a-z_]+)\s*(?:=\s*(?P<value>' + STRING + r'|[a-z]+))?\s*(?:,|$)')
KINDS = {'unit': 'Unit', 'integration': 'Integration', 'doc': 'Doc', 'unknown': 'Unknown'}


class TableError(Exception):
    pass


ANONYMOUS = '{anonymous}'
IDENTIFIER = re.compile(r'[A-Za-z_]\w*')
RAW_STRING = re.compile(r'(?:u8|[uUL])?R"(?P<delimiter>[^ ()\\\t\n]{0,16})\(')


class NamespaceTracker:
    """Follows the namespaces open at the start of each line, by their braces.

    Comments, string literals (raw ones too, across lines) and character literals are skipped;
    an apostrophe between digits is a digit separator. Every `{` that does not open a namespace
    opens a block that its `}` closes, so a namespace ends at the brace that matches its own.
    """

    def __init__(self):
        self.frames = []          # one per open brace: a namespace name, or None for a block
        self.in_comment = False   # inside /* ... */
        self.raw_end = None       # the closing `)delimiter"` while inside a raw string
        self.pending = None       # the names after a `namespace` keyword, before its `{`

    def namespaces(self):
        return [frame for frame in self.frames if frame is not None]

    def feed(self, line):
        i = 0
        n = len(line)
        while i < n:
            if self.in_comment:
                end = line.find('*/', i)
                if end < 0:
                    return
                self.in_comment = False
                i = end + 2
                continue
            if self.raw_end is not None:
                end = line.find(self.raw_end, i)
                if end < 0:
                    return
                i = end + len(self.raw_end)
                self.raw_end = None
                continue
            c = line[i]
            if line.startswith('//', i):
                return
            if line.startswith('/*', i):
                self.in_comment = True
                i += 2
                continue
            raw = RAW_STRING.match(line, i)
            if raw and (i == 0 or not (line[i - 1].isalnum() or line[i - 1] == '_')):
                self.raw_end = ')' + raw.group('delimiter') + '"'
                i = raw.end()
                continue
            if c == '"' or (c == "'" and not (i > 0 and line[i - 1].isalnum())):
                i = self._skip_literal(line, i, c)
                continue
            word = IDENTIFIER.match(line, i)
            if word:
                self._word(word.group())
                i = word.end()
                continue
            if c == '{':
                if self.pending is not None:
                    self.frames.append('::'.join(self.pending) if self.pending else ANONYMOUS)
                    self.pending = None
                else:
                    self.frames.append(None)
            elif c == '}':
                if self.frames:
                    self.frames.pop()
            elif c in ';=(':
                self.pending = None   # `using namespace x;`, `namespace x = y;`
            i += 1

    def _word(self, word):
        if word == 'namespace':
            self.pending = []
        elif self.pending is not None:
            self.pending.append(word)

    @staticmethod
    def _skip_literal(line, i, quote):
        i += 1
        while i < len(line):
            if line[i] == '\\':
                i += 2
                continue
            if line[i] == quote:
                return i + 1
            i += 1
        return i


def parse_arguments(text, where):
    """The marker's settings: ignore (None or a literal), should_fail, kind."""
    found = {'ignore': False, 'ignore_message': None, 'should_fail': None, 'kind': 'Unit'}
    position = 0
    text = text.strip()
    while position < len(text):
        match = ARGUMENT.match(text, position)
        if not match or match.end() == position:
            raise TableError(f'{where}: cannot read the check marker arguments "{text}"')
        key, value = match.group('key'), match.group('value')
        if key == 'ignore':
            found['ignore'] = True
            if value is not None:
                if not value.startswith('"'):
                    raise TableError(f'{where}: ignore takes a string')
                found['ignore_message'] = value
        elif key == 'should_fail':
            if value is not None and not value.startswith('"'):
                raise TableError(f'{where}: should_fail takes a string')
            found['should_fail'] = value if value is not None else ''
        elif key == 'kind':
            if value not in KINDS:
                raise TableError(f'{where}: kind is one of {", ".join(KINDS)}')
            found['kind'] = KINDS[value]
        else:
            raise TableError(f'{where}: unknown check marker argument "{key}"')
        position = match.end()
    return found


def read_checks(lines, root, source_name):
    tracker = NamespaceTracker()
    checks = []
    pending = None  # (settings, marker line number)
    for number, line in enumerate(lines, start=1):
        where = f'{source_name}:{number}'
        stack = tracker.namespaces()
        in_text = tracker.in_comment or tracker.raw_end is not None  # a comment or raw string goes on
        tracker.feed(line)
        if pending is not None:
            if not line.strip():
                continue
            settings, marker_line = pending
            pending = None
            match = FUNCTION.match(line)
            if not match:
                raise TableError(f'{source_name}:{marker_line}: the check marker is not followed by '
                                 'the definition of a function without parameters')
            if ANONYMOUS in stack:
                raise TableError(f'{where}: a check cannot live in an anonymous namespace')
            path = [part for name in stack for part in name.split('::')]
            if path[:len(root)] != root:
                raise TableError(f'{where}: the check is outside namespace {"::".join(root)}')
            name = match.group('name')
            column = match.start('name') + 1
            checks.append({
                'name': '::'.join(path[len(root):] + [name]),
                'qualified': '::'.join(path + [name]),
                'namespace': '::'.join(path),
                'function': name,
                'returns': match.group('returns').strip(),
                'line': number,
                'column': column,
                'end_column': column + len(name),
                **settings,
            })
            continue
        marker = None if in_text else MARKER.match(line)
        if marker:
            pending = (parse_arguments(marker.group('args'), where), number)
    if pending is not None:
        raise TableError(f'{source_name}:{pending[1]}: the check marker is not followed by a function')
    checks.sort(key=lambda c: c['name'].encode('utf-8'))
    for first, second in zip(checks, checks[1:]):
        if first['name'] == second['name']:
            raise TableError(f'{source_name}: two checks are named {first["name"]}')
    return checks


def cxx_string(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def write_table(checks, root, source_path, source_name, includes, table_namespace=None):
    out = [f'// Generated from {source_name} by check_table.py; do not edit.',
           '#include <optional>',
           '#include <span>',
           '',
           '#include <qel_harness/check.hpp>',
           '#include <qel_harness/runtime.hpp>',
           '#include <qel_harness/termination.hpp>']
    out += [f'#include "{header}"' for header in includes]
    out.append('')
    for check in checks:
        out.append(f'namespace {check["namespace"]} {{ {check["returns"]} {check["function"]}(); }}')
    out.append('')
    root_name = '::'.join(table_namespace or root)
    out.append(f'namespace {root_name} {{')
    out.append('namespace {')
    out.append('constexpr qel_harness::CheckDescriptor TABLE[] = {')
    for c in checks:
        if c['should_fail'] is None:
            should_fail = 'qel_harness::ShouldFail::no()'
        elif c['should_fail'] == '':
            should_fail = 'qel_harness::ShouldFail::yes()'
        else:
            should_fail = f'qel_harness::ShouldFail::yes_with({c["should_fail"]})'
        message = c['ignore_message'] if c['ignore_message'] is not None else 'std::nullopt'
        out.append('    {')
        out.append(f'        .name = {cxx_string(c["name"])},')
        out.append(f'        .ignore = {"true" if c["ignore"] else "false"},')
        out.append(f'        .ignore_message = {message},')
        out.append(f'        .source_path = {cxx_string(source_path)},')
        out.append(f'        .start_line = {c["line"]},')
        out.append(f'        .start_col = {c["column"]},')
        out.append(f'        .end_line = {c["line"]},')
        out.append(f'        .end_col = {c["end_column"]},')
        out.append(f'        .should_fail = {should_fail},')
        out.append('        .build_fail = false,')
        out.append('        .build_only = false,')
        out.append(f'        .kind = qel_harness::CheckKind::{c["kind"]},')
        out.append(f'        .run = &qel_harness::run_check<&::{c["qualified"]}>,')
        out.append('    },')
    out.append('};')
    out.append('}  // namespace')
    out.append('')
    out.append('extern const std::span<const qel_harness::CheckDescriptor> CHECKS;')
    out.append('const std::span<const qel_harness::CheckDescriptor> CHECKS{TABLE};')
    out.append('')
    out.append('void main() { qel_harness::test_main_static(CHECKS); }')
    out.append('')
    out.append(f'}}  // namespace {root_name}')
    return '\n'.join(out) + '\n'


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('source', help='the C++ file that defines the checks')
    parser.add_argument('output', help='the C++ file to write')
    parser.add_argument('--root-namespace', required=True,
                        help='namespace that check names are relative to')
    parser.add_argument('--table-namespace',
                        help='namespace that gets CHECKS and main (default: the root namespace)')
    parser.add_argument('--source-path', required=True,
                        help='the source file path recorded in the table, relative to the repository root')
    parser.add_argument('--include', action='append', default=[],
                        help='a header the table includes (for return types of checks)')
    args = parser.parse_args(argv)
    root = args.root_namespace.split('::')
    try:
        with open(args.source, encoding='utf-8') as f:
            lines = f.read().split('\n')
        checks = read_checks(lines, root, args.source_path)
        if not checks:
            raise TableError(f'{args.source_path}: no checks found')
        table_namespace = args.table_namespace.split('::') if args.table_namespace else None
        text = write_table(checks, root, args.source_path, args.source_path, args.include,
                           table_namespace)
    except (TableError, OSError, UnicodeDecodeError) as error:
        print(f'check_table.py: error: {error}', file=sys.stderr)
        return 1
    with open(args.output, 'w', encoding='utf-8') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
