#!/usr/bin/env python3
"""Fails when a forbidden arrow between the components appears (see ARCHITECTURE.md).

Usage: check_arrows.py <source root> <link lines file>

It reads the `#include` lines of every source and header of each component, and the link lines
of the library targets (one `target=item;item;...` line each, written by the build), and
checks both against the rules below. Prints every forbidden arrow; exits 1 when there is one.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?P<open>[<"])(?P<path>[^>"]+)[>"]')
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.cc')

# Public headers of the package model and of the package files, by the folder that holds them.
CORE_HEADERS = 'crates/qel-package/include/core/qel_package'
FILES_HEADERS = 'crates/qel-package/include/files/qel_package'
CAPNP_OR_ZSTD = ('capnp/', 'kj/', 'zstd.h', 'zstd_errors.h')


def project_family(path):
    """The component a `<...>` include belongs to: its first folder when that starts with qel."""
    first = path.split('/', 1)[0]
    return first if first.startswith('qel') and '/' in path else None


class Rules:
    def __init__(self, root):
        self.root = root
        self.files_headers = set(self._names(FILES_HEADERS))

    def _names(self, folder):
        full = os.path.join(self.root, folder)
        return os.listdir(full) if os.path.isdir(full) else []

    def is_files_header(self, path):
        """A public header of the package files: <qel_package/package_file.hpp>, a schema."""
        if not path.startswith('qel_package/'):
            return False
        rest = path[len('qel_package/'):]
        return rest.startswith('schema/') or rest in self.files_headers


# Components: the folders that hold their sources, and a check of one include.
def harness_include(rules, open_, path):
    if open_ == '<' and project_family(path) not in (None, 'qel_harness', 'qel_text', 'qel_internal'):
        return 'the runner includes only qel_text and qel_internal of the project'
    return None


def text_include(rules, open_, path):
    if open_ == '<' and project_family(path) not in (None, 'qel_text', 'qel_internal'):
        return 'text includes no other component'
    return None


def core_include(rules, open_, path):
    if open_ == '"' and path.startswith('files/'):
        return 'the package core includes no source of the package files'
    if open_ == '<':
        if project_family(path) in ('qel_driver', 'qel_harness', 'qel_simdevice', 'qel'):
            return 'the package core includes neither driver nor runner'
        if rules.is_files_header(path):
            return 'the package core includes no header of the package files'
        if path.startswith(CAPNP_OR_ZSTD):
            return 'the package core includes neither Cap\'n Proto nor zstd'
    return None


def files_include(rules, open_, path):
    if open_ == '<' and project_family(path) in ('qel_driver', 'qel_harness', 'qel_simdevice'):
        return 'the package files include neither driver nor runner'
    return None


def driver_include(rules, open_, path):
    if open_ == '<':
        if project_family(path) in ('qel_harness', 'qel_simdevice'):
            return 'the driver includes neither the runner nor the simulated device'
        if rules.is_files_header(path):
            return 'the driver includes no header of the package files'
        if path.startswith(CAPNP_OR_ZSTD):
            return 'the driver includes neither Cap\'n Proto nor zstd'
    return None


SELFCHECK_FILES = ('lib.cpp', 'main.cpp', 'selfcheck.hpp')

COMPONENTS = [
    # (name, folders, files of those folders left to another component, include check)
    ('text', ['crates/qel-text/src', 'crates/qel-text/include'], (), text_include),
    ('runner', ['crates/qel-harness/src', 'crates/qel-harness/include', 'crates/qel-harness/tests'],
     (), harness_include),
    ('package core', ['crates/qel-package/src/core', 'crates/qel-package/src/detail',
                      'crates/qel-package/include/core'], (), core_include),
    ('package files', ['crates/qel-package/src/files', 'crates/qel-package/include/files'], (),
     files_include),
    ('driver', ['crates/qel-driver/src', 'crates/qel-driver/include'], SELFCHECK_FILES,
     driver_include),
]

PROJECT_TARGET = re.compile(r'\bqel(?:::|_)(?P<name>[a-z_]+)')
CAPNP_OR_ZSTD_TARGET = re.compile(r'\b(?:CapnProto::|zstd::|qel::capnp\b)')

# Library target: the project targets it may link (by their short names), whether Cap'n Proto
# and zstd may appear on its link line.
LINKS = {
    'qel_text': ({'internal'}, False),
    'qel_harness': ({'text', 'internal'}, False),
    'qel_package_core': ({'text', 'internal'}, False),
    'qel_package': ({'package_core', 'text', 'version', 'internal', 'capnp'}, True),
    'qel_driver': ({'package_core', 'text', 'internal'}, False),
}


def include_problems(root):
    rules = Rules(root)
    problems = []
    for name, folders, left_out, check in COMPONENTS:
        for folder in folders:
            full = os.path.join(root, folder)
            for directory, _, files in os.walk(full):
                for file in sorted(files):
                    if not file.endswith(SOURCE_SUFFIXES):
                        continue
                    if directory == full and file in left_out:
                        continue
                    path = os.path.join(directory, file)
                    with open(path, encoding='utf-8', errors='replace') as f:
                        for number, line in enumerate(f, start=1):
                            match = INCLUDE.match(line)
                            if not match:
                                continue
                            why = check(rules, match.group('open'), match.group('path'))
                            if why:
                                where = os.path.relpath(path, root)
                                problems.append(f'{where}:{number}: {name} -> {match.group("path")}: {why}')
    return problems


def link_problems(lines):
    problems = []
    seen = set()
    for line in lines:
        line = line.strip()
        if not line or '=' not in line:
            continue
        target, items = line.split('=', 1)
        if target not in LINKS:
            continue
        seen.add(target)
        allowed, capnp_allowed = LINKS[target]
        for item in items.split(';'):
            for match in PROJECT_TARGET.finditer(item):
                if match.group('name') not in allowed:
                    problems.append(f'{target} links {item}: not one of {sorted(allowed)}')
            if not capnp_allowed and CAPNP_OR_ZSTD_TARGET.search(item):
                problems.append(f'{target} links {item}: no Cap\'n Proto or zstd here')
    for target in sorted(set(LINKS) - seen):
        problems.append(f'no link line read for {target}')
    return problems


def main(argv):
    root, links = argv
    with open(links, encoding='utf-8') as f:
        problems = include_problems(root) + link_problems(f.read().split('\n'))
    for problem in problems:
        print(problem)
    print(f'{len(problems)} forbidden arrows' if problems else 'no forbidden arrow')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
