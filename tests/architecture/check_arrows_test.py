#!/usr/bin/env python3
"""Tests of the arrow checker: in a small tree with its compile commands, each forbidden arrow is
found whatever its spelling, and the allowed ones pass."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_arrows  # noqa: E402

TEXT = 'crates/qel-text'
HARNESS = 'crates/qel-harness'
PACKAGE = 'crates/qel-package'
DRIVER = 'crates/qel-driver'
SIM = 'crates/qel-simdevice'
BUILD = 'crates/qel-build'
PYTHON = 'crates/qel-python'

# The tree's files and what they include where every arrow is allowed.
ALLOWED = {
    f'{TEXT}/include/qel_text/quote.hpp': '#include <string>\n',
    f'{TEXT}/src/detail/utf8_step.hpp': '',
    f'{TEXT}/src/quote.cpp': '#include <qel_text/quote.hpp>\n#include "detail/utf8_step.hpp"\n',
    'crates/qel-internal/include/qel_internal/try.hpp': '',
    f'{HARNESS}/include/qel_harness/check.hpp': '#include <qel_text/quote.hpp>\n',
    f'{HARNESS}/src/run/judge.hpp': '#include <qel_harness/check.hpp>\n',
    f'{HARNESS}/src/run/runner.cpp':
        '#include <qel_harness/check.hpp>\n#include <qel_text/quote.hpp>\n'
        '#include <qel_internal/try.hpp>\n#include "run/judge.hpp"\n#include <string>\n',
    f'{HARNESS}/tests/judge_test.cpp': '#include <gtest/gtest.h>\n#include "run/judge.hpp"\n',
    f'{PACKAGE}/include/core/qel_package/error.hpp': '',
    f'{PACKAGE}/include/core/qel_package/records.hpp': '#include <qel_package/error.hpp>\n',
    f'{PACKAGE}/src/detail/application_access.hpp':
        '#include <absl/container/flat_hash_map.h>\n#include <qel_package/records.hpp>\n',
    f'{PACKAGE}/src/core/blob_store.cpp': '#include "detail/application_access.hpp"\n',
    f'{PACKAGE}/include/files/qel_package/package_file.hpp': '#include <qel_package/records.hpp>\n',
    f'{PACKAGE}/src/files/detail/file_io.hpp': '',
    f'{PACKAGE}/src/files/package_file.cpp':
        '#include <capnp/message.h>\n#include <zstd.h>\n#include <qel/version.hpp>\n'
        '#include <qel_package/schema/application.capnp.h>\n#include "files/detail/file_io.hpp"\n'
        '#include "detail/application_access.hpp"\n#include <qel_package/package_file.hpp>\n',
    f'{PACKAGE}/tests/file_io_test.cpp':
        '#include <gtest/gtest.h>\n#include "files/detail/file_io.hpp"\n#include <qel_test_support.hpp>\n'
        '#include <qel_simdevice/simulated_device.hpp>\n',
    'tests/support/qel_test_support.hpp': '#include <qel_package/records.hpp>\n',
    f'{DRIVER}/include/qel_driver/error.hpp': '#include <qel_package/error.hpp>\n',
    f'{DRIVER}/src/detail/slice_overlap.hpp': '',
    f'{DRIVER}/src/framing.cpp':
        '#include <qel_driver/error.hpp>\n#include <qel_package/records.hpp>\n'
        '#include "detail/slice_overlap.hpp"\n',
    # the self-check's sources may include the runner
    f'{DRIVER}/src/selfcheck.hpp': '#include <qel_harness/check.hpp>\n',
    f'{DRIVER}/src/lib.cpp': '#include <qel_driver/error.hpp>\n#include "selfcheck.hpp"\n',
    f'{DRIVER}/tests/selfcheck/selfcheck_test.cpp': '#include "selfcheck.hpp"\n',
    f'{SIM}/include/qel_simdevice/simulated_device.hpp': '#include <qel_driver/error.hpp>\n',
    f'{SIM}/src/simulated_device.cpp':
        '#include <qel_simdevice/simulated_device.hpp>\n#include <fmt/format.h>\n',
    f'{BUILD}/include/qel_build/build.hpp': '#include <qel_package/package_file.hpp>\n',
    f'{BUILD}/src/build.cpp':
        '#include <qel_build/build.hpp>\n#include <qel_driver/error.hpp>\n#include <libelf.h>\n'
        '#include <nlohmann/json.hpp>\n',
    f'{PYTHON}/src/module.cpp':
        '#include <qel_simdevice/simulated_device.hpp>\n#include <qel_package/package_file.hpp>\n'
        '#include <qel_harness/check.hpp>\n',
    'bench/codec_bench.cpp': '#include "files/detail/file_io.hpp"\n',
}

# What the system's search folders hold, and what the build generates.
SYSTEM_HEADERS = ['capnp/message.h', 'kj/common.h', 'absl/container/flat_hash_map.h', 'zstd.h',
                  'fmt/format.h', 'gtest/gtest.h', 'libelf.h', 'nlohmann/json.hpp', 'string']
GENERATED = ['build/schema/qel_package/schema/application.capnp.h', 'build/version/qel/version.hpp']

# Include folders of the compile command of each source folder, as the build gives them.
INC = {'text': f'{TEXT}/include', 'internal': 'crates/qel-internal/include',
       'harness': f'{HARNESS}/include', 'core': f'{PACKAGE}/include/core',
       'files': f'{PACKAGE}/include/files', 'driver': f'{DRIVER}/include', 'sim': f'{SIM}/include',
       'build': f'{BUILD}/include'}
FLAGS = [
    (f'{TEXT}/', [f'-I{TEXT}/src', '-I' + INC['text']]),
    (f'{HARNESS}/tests/', ['-I' + INC['harness'], f'-I{HARNESS}/src', '-I' + INC['text']]),
    (f'{HARNESS}/', ['-I' + INC['harness'], f'-I{HARNESS}/src', '-I' + INC['text'], '-I' + INC['internal']]),
    (f'{PACKAGE}/src/core/', [f'-I{PACKAGE}/src', '-I' + INC['core'], '-I' + INC['text']]),
    (f'{PACKAGE}/src/files/', ['-I' + INC['files'], f'-I{PACKAGE}/src', '-I' + INC['core'], '-I' + INC['text'],
                               '-Ibuild/version', '-isystem', 'build/schema']),
    (f'{PACKAGE}/tests/', [f'-I{PACKAGE}/src', '-I' + INC['files'], '-I' + INC['core'], '-I' + INC['text'],
                           '-Itests/support']),
    (f'{DRIVER}/src/lib.cpp', [f'-I{DRIVER}/src', '-I' + INC['driver'], '-I' + INC['core'], '-I' + INC['harness']]),
    (f'{DRIVER}/tests/', [f'-I{DRIVER}/src', '-I' + INC['driver'], '-I' + INC['core']]),
    (f'{DRIVER}/', ['-I' + INC['driver'], f'-I{DRIVER}/src', '-I' + INC['core'], '-I' + INC['text']]),
    (f'{SIM}/', ['-I' + INC['sim'], '-I' + INC['driver'], '-I' + INC['core']]),
    (f'{BUILD}/', ['-I' + INC['build'], f'-I{BUILD}/src', '-I' + INC['files'], '-I' + INC['core'],
                   '-I' + INC['driver']]),
    (f'{PYTHON}/', ['-I' + INC[name] for name in ('sim', 'files', 'core', 'driver', 'harness', 'text')]),
    ('bench/', [f'-I{PACKAGE}/src', '-I' + INC['files'], '-I' + INC['core']]),
]


def flags_of(path):
    return next(flags for prefix, flags in FLAGS if path.startswith(prefix))


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w', encoding='utf-8') as f:
        f.write(text)


def make_tree(root, files):
    """Writes `files` with the system and generated headers; the checker's view of the tree."""
    for path, text in files.items():
        write(root, path, text)
    for header in SYSTEM_HEADERS:
        write(root, 'system/' + header, '')
    for header in GENERATED:
        write(root, header, '')
    commands = [{'directory': root, 'file': path, 'arguments': ['c++'] + flags_of(path) + ['-c', path]}
                for path in files if path.endswith('.cpp')]
    return check_arrows.Tree(root, commands, os.path.join(root, 'build'), [os.path.join(root, 'system')])


# (file, include, what the refusal says): one wrong include each, planted in the allowed tree.
FORBIDDEN = [
    # package core: by relative and quoted spellings too
    (f'{PACKAGE}/src/core/extra.cpp', '#include "../files/detail/file_io.hpp"',
     'package core does not reach package files'),
    (f'{PACKAGE}/src/core/extra.cpp', '#include <qel_package/package_file.hpp>',
     'package core does not reach package files'),
    (f'{PACKAGE}/src/detail/extra.hpp', '#include <qel_package/schema/application.capnp.h>',
     'package core does not reach package files'),
    (f'{PACKAGE}/src/core/extra.cpp', '#include "files/detail/file_io.hpp"',
     'package core does not reach package files'),
    (f'{PACKAGE}/include/core/qel_package/extra.hpp', '#include <capnp/message.h>',
     'package core reaches no capnp'),
    (f'{PACKAGE}/src/detail/extra.hpp', '#include <kj/common.h>', 'package core reaches no kj'),
    (f'{PACKAGE}/src/core/extra.cpp', '#include "zstd.h"', 'package core reaches no zstd'),
    (f'{PACKAGE}/include/core/qel_package/records.hpp', '#include <absl/container/flat_hash_map.h>',
     'the public headers of package core name no absl type'),
    (f'{PACKAGE}/src/core/extra.cpp', '#include <qel_driver/error.hpp>',
     'package core does not reach driver'),
    (f'{PACKAGE}/src/core/extra.cpp', '#include <qel_driver/not_there.hpp>',
     'package core does not reach driver'),
    (f'{PACKAGE}/src/core/extra.cpp', '#include <qel_simdevice/simulated_device.hpp>',
     'package core does not reach simulated device'),
    # package files
    (f'{PACKAGE}/src/files/extra.cpp', '#include <qel_harness/check.hpp>',
     'package files does not reach runner'),
    (f'{PACKAGE}/include/files/qel_package/extra.hpp', '#include <qel_driver/error.hpp>',
     'package files does not reach driver'),
    # the self-check: the driver core and the runner only
    (f'{DRIVER}/src/lib.cpp', '#include <qel_package/package_file.hpp>',
     'self-check does not reach package files'),
    (f'{DRIVER}/src/selfcheck.hpp', '#include <capnp/message.h>', 'self-check reaches no capnp'),
    # driver
    (f'{DRIVER}/src/extra.cpp', '#include <qel_harness/check.hpp>', 'driver does not reach runner'),
    (f'{DRIVER}/include/qel_driver/extra.hpp', '#include <qel_package/package_file.hpp>',
     'driver does not reach package files'),
    (f'{DRIVER}/src/detail/extra.hpp', '#include <zstd.h>', 'driver reaches no zstd'),
    (f'{DRIVER}/src/extra.cpp', '#include <qel_simdevice/simulated_device.hpp>',
     'driver does not reach simulated device'),
    # simulated device
    (f'{SIM}/src/extra.cpp', '#include <qel_harness/check.hpp>', 'simulated device does not reach runner'),
    (f'{SIM}/include/qel_simdevice/extra.hpp', '#include <qel_package/package_file.hpp>',
     'simulated device does not reach package files'),
    (f'{SIM}/src/extra.cpp', '#include <capnp/message.h>', 'simulated device reaches no capnp'),
    (f'{SIM}/src/extra.cpp', '#include "../../qel-driver/src/detail/slice_overlap.hpp"',
     'a private header of qel-driver is reached only from its own crate'),
    # runner and text
    (f'{HARNESS}/src/run/extra.cpp', '#include <qel_package/records.hpp>',
     'runner does not reach package core'),
    (f'{HARNESS}/include/qel_harness/extra.hpp', '  #  include <qel_driver/error.hpp>',
     'runner does not reach driver'),
    (f'{HARNESS}/tests/extra_test.cpp', '#include <qel_driver/error.hpp>', 'runner tests does not reach driver'),
    (f'{HARNESS}/src/extra.cpp', '#include "../../qel-text/src/detail/utf8_step.hpp"',
     'a private header of qel-text is reached only from its own crate'),
    (f'{TEXT}/src/extra.cpp', '#include <qel_harness/check.hpp>', 'text does not reach runner'),
    # the ELF builder and the bindings
    (f'{BUILD}/src/extra.cpp', '#include <qel_simdevice/simulated_device.hpp>',
     'build does not reach simulated device'),
    (f'{BUILD}/include/qel_build/extra.hpp', '#include <qel_harness/check.hpp>', 'build does not reach runner'),
    (f'{PYTHON}/src/extra.cpp', '#include "../../qel-package/src/detail/application_access.hpp"',
     'a private header of qel-package is reached only from its own crate'),
    # tests reach the private headers of their own crate only
    (f'{PACKAGE}/tests/extra_test.cpp', '#include "../../qel-driver/src/detail/slice_overlap.hpp"',
     'a private header of qel-driver is reached only from its own crate'),
]

LINKS_ALLOWED = [
    'qel_text=',
    'qel_harness=qel::text;Threads::Threads;$<BUILD_INTERFACE:/usr/lib/libtinfo.so>;$<BUILD_INTERFACE:qel_internal>',
    'qel_package_core=qel::text;absl::flat_hash_map;$<BUILD_INTERFACE:qel_internal>',
    'qel_package=qel::package_core;$<BUILD_INTERFACE:CapnProto::capnp>;$<INSTALL_INTERFACE:qel::capnp>;zstd::libzstd_shared',
    'qel_driver=qel::package_core;qel::text',
    'qel_simdevice=qel::driver;Threads::Threads;fmt::fmt',
    'qel_selfcheck_checks=qel::driver;qel::harness',
]


class Includes(unittest.TestCase):
    def test_allowed_arrows_pass(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(check_arrows.include_problems(make_tree(root, ALLOWED)), [])

    def test_components_not_there_yet_are_skipped(self):
        files = {path: text for path, text in ALLOWED.items() if not path.startswith((BUILD, PYTHON))}
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(check_arrows.include_problems(make_tree(root, files)), [])
            self.assertEqual(check_arrows.link_problems(LINKS_ALLOWED, root), [])

    def test_each_forbidden_arrow_is_found(self):
        for path, include, why in FORBIDDEN:
            with self.subTest(f'{path}: {include}'), tempfile.TemporaryDirectory() as root:
                tree = make_tree(root, {**ALLOWED, path: 'int x;\n' + include + '\n'})
                problems = check_arrows.include_problems(tree)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f'{path}:2: '), problems[0])
                self.assertTrue(problems[0].endswith(': ' + why), problems[0])

    def test_includes_are_resolved_as_the_compiler_does(self):
        # A quoted include is looked for beside the including file first: the same spelling
        # names a private header of the core from one folder and one of the files from another.
        files = {**ALLOWED, f'{PACKAGE}/src/core/detail/file_io.hpp': '',
                 f'{PACKAGE}/src/core/extra.cpp': '#include "detail/file_io.hpp"\n'}
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(check_arrows.include_problems(make_tree(root, files)), [])
        # A header found only in a system folder is that library's, whatever the spelling.
        with tempfile.TemporaryDirectory() as root:
            tree = make_tree(root, {**ALLOWED, f'{PACKAGE}/src/core/extra.cpp': '#include "kj/common.h"\n'})
            self.assertEqual([p.split(': ')[-1] for p in check_arrows.include_problems(tree)],
                             ['package core reaches no kj'])


class Links(unittest.TestCase):
    def test_allowed_link_lines_pass(self):
        self.assertEqual(check_arrows.link_problems(LINKS_ALLOWED), [])

    def test_each_forbidden_link_is_found(self):
        cases = {
            'qel_harness': 'qel::text;qel::package_core',
            'qel_text': 'qel::harness',
            'qel_package_core': 'qel::text;$<BUILD_INTERFACE:CapnProto::capnp>',
            'qel_driver': 'qel::package_core;qel::package',
            'qel_package': 'qel::package_core;qel::driver',
            'qel_simdevice': 'qel::driver;qel::harness',
            'qel_selfcheck_checks': 'qel::driver;qel::harness;qel::package',
            'qel_build': 'qel::package;qel::driver;qel::simdevice',
        }
        for target, items in cases.items():
            with self.subTest(target):
                lines = [line for line in LINKS_ALLOWED if not line.startswith(target + '=')]
                problems = check_arrows.link_problems(lines + [f'{target}={items}'])
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(target + ' links '), problems[0])
        self.assertEqual(check_arrows.link_problems(LINKS_ALLOWED[1:]), ['no link line read for qel_text'])

    def test_a_component_that_is_there_needs_its_link_line(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, BUILD))
            self.assertEqual(check_arrows.link_problems(LINKS_ALLOWED, root), ['no link line read for qel_build'])


if __name__ == '__main__':
    unittest.main()
