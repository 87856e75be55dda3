#!/usr/bin/env python3
"""Fails when a forbidden arrow between the components appears (see ARCHITECTURE.md).

Usage: check_arrows.py <source root> <link lines file> <compile commands>

It reads the `#include` lines of every source and header of each component and resolves each
one to the file the compiler would open: the including file's own folder first for a quoted
include, then the include folders of the compile commands (CMAKE_EXPORT_COMPILE_COMMANDS), then
the compiler's own search list. A header, which has no compile command, is resolved with the
folders of its component's sources. The file reached names the component (a project folder, a
generated header of the build) or the external library (its first folder below the search
folder it was found in) that the include is an arrow to; how the include is spelt plays no part.
An include that no folder of its own sources holds is looked for in the folders of every
compile command, so that an arrow to a component the target does not link is still named.
It also reads the link lines of the library targets (one `target=item;item;...` line each,
written by the build). Prints every forbidden arrow; exits 1 when there is one.
"""

import json
import os
import re
import shlex
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?P<open>[<"])(?P<path>[^>"]+)[>"]')
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.cc')
COMPILED_SUFFIXES = ('.cpp', '.cc')

# What the compiler searches after the folders of the command when it cannot say itself.
DEFAULT_SYSTEM_DIRS = ['/usr/local/include', '/usr/include/x86_64-linux-gnu', '/usr/include']

# External libraries whose headers sit at the top of a search folder: by the header's name.
EXTERNAL_FILES = {'zstd.h': 'zstd', 'zstd_errors.h': 'zstd', 'zdict.h': 'zstd',
                  'libelf.h': 'libelf', 'gelf.h': 'libelf'}
CAPNP = {'capnp', 'kj'}
ZSTD = {'zstd'}
ABSL = {'absl'}

# Library crates: their src/ folders are private to the crate (its own sources and tests).
LIBRARY_CRATES = ('qel-text', 'qel-package', 'qel-driver', 'qel-simdevice', 'qel-harness',
                  'qel-build', 'qel-devserver', 'qel-remote', 'qel-internal')
# Benchmarks and fuzz targets time and feed the libraries' insides, as a crate's tests do.
WHITE_BOX = {'benchmarks', 'fuzz targets'}
SELFCHECK_FILES = ('lib.cpp', 'main.cpp', 'selfcheck.hpp')
SELFCHECK_DIR = 'crates/qel-driver/src'

LIBRARIES = {'text', 'package core', 'package files', 'driver', 'runner', 'simulated device',
             'build', 'device server', 'remote device', 'version', 'internal'}
# Who may be reached by whom beyond its own component and externals: the arrows of
# ARCHITECTURE.md.
# (name, folders, components it may reach, external libraries it must not reach,
#  external libraries its public headers must not reach)
COMPONENTS = [
    ('text', ['crates/qel-text/src', 'crates/qel-text/include'], {'internal'},
     CAPNP | ZSTD | ABSL, set()),
    ('runner', ['crates/qel-harness/src', 'crates/qel-harness/include'], {'text', 'internal'},
     CAPNP | ZSTD | ABSL, set()),
    # The runner's own tests drive only its fixtures.
    ('runner tests', ['crates/qel-harness/tests'], {'runner', 'text', 'internal'},
     CAPNP | ZSTD | ABSL, set()),
    ('package core', ['crates/qel-package/src/core', 'crates/qel-package/src/detail',
                      'crates/qel-package/include/core'], {'text', 'internal'},
     CAPNP | ZSTD, ABSL),
    ('package files', ['crates/qel-package/src/files', 'crates/qel-package/include/files',
                       'crates/qel-package/schema'],
     {'package core', 'text', 'internal', 'version'}, set(), set()),
    ('self-check', [SELFCHECK_DIR], {'driver', 'runner', 'package core', 'text', 'internal'},
     CAPNP | ZSTD, set()),
    ('driver', ['crates/qel-driver/src', 'crates/qel-driver/include'],
     {'package core', 'text', 'internal'}, CAPNP | ZSTD, set()),
    ('simulated device', ['crates/qel-simdevice/src', 'crates/qel-simdevice/include'],
     {'driver', 'package core', 'text', 'internal'}, CAPNP | ZSTD, set()),
    ('build', ['crates/qel-build/src', 'crates/qel-build/include'],
     {'package files', 'package core', 'driver', 'text', 'internal', 'version'},
     CAPNP | ZSTD | ABSL, set()),
    # The device across a process boundary: the server owns the wire schema and serves
    # simulated devices; the socket transport is a Transport over that schema. Neither reaches
    # the package files, the runner or zstd.
    ('device server', ['crates/qel-devserver/src', 'crates/qel-devserver/include',
                       'crates/qel-devserver/schema'],
     {'simulated device', 'driver', 'package core', 'text', 'internal', 'version'}, ZSTD | ABSL,
     set()),
    ('remote device', ['crates/qel-remote/src', 'crates/qel-remote/include'],
     {'device server', 'driver', 'package core', 'text', 'internal'}, ZSTD | ABSL, set()),
    ('internal', ['crates/qel-internal'], set(), set(), set()),
    # Bindings, tools, tests, benchmarks, fuzz targets and the consumer example: any library.
    ('bindings', ['crates/qel-python'], LIBRARIES, set(), set()),
    ('package tool', ['crates/qelpkg'], LIBRARIES, set(), set()),
    ('tests', ['crates/qel-text/tests', 'crates/qel-package/tests', 'crates/qel-driver/tests',
               'crates/qel-simdevice/tests', 'crates/qel-build/tests', 'crates/qel-python/tests',
               'crates/qel-remote/tests'],
     LIBRARIES | {'self-check', 'test support'}, set(), set()),
    ('test support', ['tests/support'], LIBRARIES, set(), set()),
    ('benchmarks', ['bench'], LIBRARIES | {'package tool', 'tests', 'test support'}, set(), set()),
    ('fuzz targets', ['fuzz'], LIBRARIES | {'tests', 'test support'}, set(), set()),
    ('consumer example', ['examples/consumer'], LIBRARIES - {'internal'}, set(), set()),
]
COMPONENT_RULES = {name: (reach, externals, public_externals)
                   for name, _, reach, externals, public_externals in COMPONENTS}
# Files that belong to another component than their folder says.
OWNER_OVERRIDES = {f'{SELFCHECK_DIR}/{name}': 'self-check' for name in SELFCHECK_FILES}
OWNER_FOLDERS = sorted(((folder, name) for name, folders, *_ in COMPONENTS for folder in folders
                        if name != 'self-check'), key=lambda pair: -len(pair[0]))


def owner(rel):
    """The component of a file of the source tree, by its path relative to the root."""
    if rel in OWNER_OVERRIDES:
        return OWNER_OVERRIDES[rel]
    for folder, name in OWNER_FOLDERS:
        if rel == folder or rel.startswith(folder + '/'):
            return name
    return None


def crate_of(rel):
    parts = rel.split('/')
    return parts[1] if len(parts) > 2 and parts[0] == 'crates' else None


def is_private(rel):
    """A file of a library crate's src/: reached only from the same crate."""
    parts = rel.split('/')
    return len(parts) > 3 and parts[0] == 'crates' and parts[1] in LIBRARY_CRATES and parts[2] == 'src'


def compiler_search_dirs(compiler):
    """The folders `compiler` searches for `<...>` includes after those of the command."""
    try:
        done = subprocess.run([compiler, '-E', '-x', 'c++', '-std=c++23', '-v', '-'], input=b'',
                              capture_output=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return DEFAULT_SYSTEM_DIRS
    lines = done.stderr.decode(errors='replace').split('\n')
    try:
        start = lines.index('#include <...> search starts here:') + 1
        end = lines.index('End of search list.')
    except ValueError:
        return DEFAULT_SYSTEM_DIRS
    return [os.path.normpath(line.strip()) for line in lines[start:end]]


class SearchPath:
    """The include folders of one compile command."""

    def __init__(self, quote=(), angle=()):
        self.quote, self.angle = list(quote), list(angle)

    def merged(self, other):
        out = SearchPath(self.quote, self.angle)
        out.quote += [d for d in other.quote if d not in out.quote]
        out.angle += [d for d in other.angle if d not in out.angle]
        return out


def search_path_of(arguments, directory):
    quote, angle = [], []
    i = 0
    while i < len(arguments):
        arg = arguments[i]
        for flag, into in (('-iquote', quote), ('-isystem', angle), ('-I', angle)):
            if arg == flag and i + 1 < len(arguments):
                i += 1
                into.append(os.path.normpath(os.path.join(directory, arguments[i])))
                break
            if arg.startswith(flag) and arg != flag:
                into.append(os.path.normpath(os.path.join(directory, arg[len(flag):])))
                break
        i += 1
    return SearchPath(quote, angle)


class Tree:
    """The source tree, its build folder and the search folders of its compile commands."""

    def __init__(self, root, commands, build_dir, system_dirs):
        self.root = os.path.realpath(root)
        self.build_dir = os.path.realpath(build_dir) if build_dir else None
        self.system_dirs = [os.path.realpath(d) for d in system_dirs]
        self.by_file = {}
        for entry in commands:
            directory = entry.get('directory', '.')
            arguments = entry.get('arguments') or shlex.split(entry.get('command', ''))
            path = os.path.realpath(os.path.join(directory, entry['file']))
            search = search_path_of(arguments, directory)
            self.by_file[path] = self.by_file[path].merged(search) if path in self.by_file else search
        self.by_component = {}
        self.everything = SearchPath()
        for path, search in self.by_file.items():
            rel = self.relative(path)
            if rel is None:
                continue
            name = owner(rel)
            self.by_component[name] = self.by_component.get(name, SearchPath()).merged(search)
            self.everything = self.everything.merged(search)

    def relative(self, path):
        if self.build_dir and (path == self.build_dir or path.startswith(self.build_dir + os.sep)):
            return None
        if path.startswith(self.root + os.sep):
            return os.path.relpath(path, self.root).replace(os.sep, '/')
        return None

    def search_of(self, path, component):
        if path in self.by_file:
            return self.by_file[path]
        return self.by_component.get(component, self.everything)

    def find(self, including, spelling, quoted, search):
        """The file the compiler opens for the include, and the folder it was found in."""
        folders = []
        if quoted:
            folders += [os.path.dirname(including)] + search.quote
        folders += search.angle + self.system_dirs
        for folder in folders:
            candidate = os.path.join(folder, spelling)
            if os.path.isfile(candidate):
                return os.path.realpath(candidate), os.path.realpath(folder)
        return None, None

    def target_of(self, found, folder):
        """What a resolved include reaches: ('component', name, rel) or ('external', name, None)."""
        if self.build_dir and found.startswith(self.build_dir + os.sep):
            generated = found.replace(os.sep, '/')
            if '/qel_package/schema/' in generated:
                return 'component', 'package files', None
            if generated.endswith('/qel/version.hpp'):
                return 'component', 'version', None
            return 'component', 'generated', None
        rel = self.relative(found)
        if rel is not None and folder not in self.system_dirs:
            return 'component', owner(rel) or 'unowned', rel
        below = os.path.relpath(found, folder).replace(os.sep, '/')
        first = below.split('/', 1)[0]
        return 'external', EXTERNAL_FILES.get(first, first), None


# An include found nowhere is named by its spelling: the project's folders, then externals.
SPELLED_COMPONENTS = {'qel_text': 'text', 'qel_harness': 'runner', 'qel_driver': 'driver',
                      'qel_simdevice': 'simulated device', 'qel_internal': 'internal',
                      'qel_build': 'build', 'qel': 'version'}


def spelled_target(spelling):
    first = spelling.split('/', 1)[0]
    if '/' in spelling and first in SPELLED_COMPONENTS:
        return 'component', SPELLED_COMPONENTS[first], None
    if first in CAPNP or first in ABSL:
        return 'external', first, None
    if spelling in EXTERNAL_FILES:
        return 'external', EXTERNAL_FILES[spelling], None
    return None


def judge(tree, rel, component, target):
    """Why the arrow from file `rel` of `component` to `target` is forbidden, or None."""
    kind, name, target_rel = target
    reach, externals, public_externals = COMPONENT_RULES[component]
    if kind == 'external':
        if name in externals:
            return f'{component} reaches no {name}'
        if name in public_externals and '/include/' in '/' + rel:
            return f'the public headers of {component} name no {name} type'
        return None
    if (target_rel is not None and is_private(target_rel) and crate_of(target_rel) != crate_of(rel)
            and component not in WHITE_BOX):
        return f'a private header of {crate_of(target_rel)} is reached only from its own crate'
    if name in (component, 'generated', 'unowned'):
        return None
    if name == 'self-check' and crate_of(rel) == 'qel-driver':
        return None
    if name not in reach:
        return f'{component} does not reach {name}'
    return None


def include_problems(tree):
    problems = []
    for name, folders, *_ in COMPONENTS:
        for folder in folders:
            full = os.path.join(tree.root, folder)
            for directory, subfolders, files in os.walk(full):
                subfolders.sort()
                for file in sorted(files):
                    if not file.endswith(SOURCE_SUFFIXES):
                        continue
                    path = os.path.realpath(os.path.join(directory, file))
                    rel = tree.relative(path)
                    if rel is None:
                        continue
                    component = owner(rel)
                    if component != name:
                        continue  # a file of another component inside this folder
                    problems += file_problems(tree, path, rel, component)
    return problems


def file_problems(tree, path, rel, component):
    problems = []
    own = tree.search_of(path, component)
    with open(path, encoding='utf-8', errors='replace') as f:
        for number, line in enumerate(f, start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            spelling, quoted = match.group('path'), match.group('open') == '"'
            found, folder = tree.find(path, spelling, quoted, own)
            if found is None:
                found, folder = tree.find(path, spelling, quoted, tree.everything)
            target = tree.target_of(found, folder) if found else spelled_target(spelling)
            if target is None:
                continue  # not a file of the project nor of a known library: nothing to judge
            why = judge(tree, rel, component, target)
            if why:
                problems.append(f'{rel}:{number}: {component} -> {spelling}: {why}')
    return problems


PROJECT_TARGET = re.compile(r'\bqel(?:::|_)(?P<name>[a-z_]+)')
CAPNP_OR_ZSTD_TARGET = re.compile(r'\b(?:CapnProto::|zstd::|qel::capnp\b)')

# Library target: the project targets it may link (by their short names), whether Cap'n Proto
# and zstd may appear on its link line, and the folder without which its line is not expected.
LINKS = {
    'qel_text': ({'internal'}, False, None),
    'qel_harness': ({'text', 'internal'}, False, None),
    'qel_package_core': ({'text', 'internal'}, False, None),
    'qel_package': ({'package_core', 'text', 'version', 'internal', 'capnp'}, True, None),
    'qel_driver': ({'package_core', 'text', 'internal'}, False, None),
    'qel_simdevice': ({'driver', 'package_core', 'text', 'internal'}, False, None),
    'qel_selfcheck_checks': ({'driver', 'harness', 'package_core', 'text', 'internal'}, False, None),
    # qel::libelf: the imported target over libelf's pkg-config module, an external.
    'qel_build': ({'package', 'package_core', 'driver', 'text', 'version', 'internal', 'libelf'},
                  False,
                  'crates/qel-build'),
}


def link_problems(lines, root=None):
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
        allowed, capnp_allowed, _ = LINKS[target]
        for item in items.split(';'):
            for match in PROJECT_TARGET.finditer(item):
                if match.group('name') not in allowed:
                    problems.append(f'{target} links {item}: not one of {sorted(allowed)}')
            if not capnp_allowed and CAPNP_OR_ZSTD_TARGET.search(item):
                problems.append(f'{target} links {item}: no Cap\'n Proto or zstd here')
    for target in sorted(set(LINKS) - seen):
        folder = LINKS[target][2]
        if folder is None or (root is not None and os.path.isdir(os.path.join(root, folder))):
            problems.append(f'no link line read for {target}')
    return problems


def read_tree(root, compile_commands):
    with open(compile_commands, encoding='utf-8') as f:
        commands = json.load(f)
    compiler = None
    for entry in commands:
        arguments = entry.get('arguments') or shlex.split(entry.get('command', ''))
        if arguments:
            compiler = arguments[0]
            break
    system_dirs = compiler_search_dirs(compiler) if compiler else DEFAULT_SYSTEM_DIRS
    return Tree(root, commands, os.path.dirname(os.path.abspath(compile_commands)), system_dirs)


def main(argv):
    root, links, compile_commands = argv
    tree = read_tree(root, compile_commands)
    with open(links, encoding='utf-8') as f:
        problems = include_problems(tree) + link_problems(f.read().split('\n'), root)
    for problem in problems:
        print(problem)
    print(f'{len(problems)} forbidden arrows' if problems else 'no forbidden arrow')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
