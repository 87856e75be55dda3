#!/usr/bin/env python3
"""Tests of the arrow checker: each forbidden arrow in a small tree is found, allowed ones pass."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_arrows  # noqa: E402

ALLOWED = {
    'crates/qel-text/src/quote.cpp': '#include <qel_text/quote.hpp>\n#include <string>\n',
    'crates/qel-harness/src/run/runner.cpp':
        '#include <qel_harness/check.hpp>\n#include <qel_text/quote.hpp>\n'
        '#include <qel_internal/try.hpp>\n#include <fmt/format.h>\n#include "run/judge.hpp"\n',
    'crates/qel-package/include/core/qel_package/records.hpp': '#include <qel_package/error.hpp>\n',
    'crates/qel-package/include/files/qel_package/package_file.hpp':
        '#include <qel_package/records.hpp>\n',
    'crates/qel-package/src/core/blob_store.cpp': '#include "detail/application_access.hpp"\n',
    'crates/qel-package/src/files/package_file.cpp':
        '#include <capnp/serialize.h>\n#include <qel/version.hpp>\n'
        '#include <qel_package/schema/application.capnp.h>\n#include "files/detail/file_io.hpp"\n',
    'crates/qel-driver/src/framing.cpp': '#include <qel_driver/framing.hpp>\n#include <qel_package/records.hpp>\n',
    # the self-check's sources may include the runner
    'crates/qel-driver/src/lib.cpp': '#include <qel_harness/assert.hpp>\n',
}

FORBIDDEN = [
    ('crates/qel-harness/src/run/extra.cpp', '#include <qel_package/records.hpp>\n'),
    ('crates/qel-harness/include/qel_harness/extra.hpp', '  #  include <qel_driver/error.hpp>\n'),
    ('crates/qel-harness/tests/extra_test.cpp', '#include <qel_driver/framing.hpp>\n'),
    ('crates/qel-text/src/extra.cpp', '#include <qel_harness/check.hpp>\n'),
    ('crates/qel-package/include/core/qel_package/extra.hpp', '#include <capnp/message.h>\n'),
    ('crates/qel-package/src/core/extra.cpp', '#include <qel_package/package_file.hpp>\n'),
    ('crates/qel-package/src/detail/extra.hpp', '#include <qel_package/schema/application.capnp.h>\n'),
    ('crates/qel-package/src/core/extra2.cpp', '#include "files/detail/blob_codec.hpp"\n'),
    ('crates/qel-package/src/core/extra3.cpp', '#include <qel_driver/error.hpp>\n'),
    ('crates/qel-package/src/files/extra.cpp', '#include <qel_harness/check.hpp>\n'),
    ('crates/qel-driver/src/extra.cpp', '#include <qel_harness/check.hpp>\n'),
    ('crates/qel-driver/include/qel_driver/extra.hpp', '#include <qel_package/package_file.hpp>\n'),
    ('crates/qel-driver/src/detail/extra.hpp', '#include <zstd.h>\n'),
]

LINKS_ALLOWED = [
    'qel_text=',
    'qel_harness=qel::text;Threads::Threads;$<BUILD_INTERFACE:/usr/lib/libtinfo.so>;$<BUILD_INTERFACE:qel_internal>',
    'qel_package_core=qel::text;absl::flat_hash_map;$<BUILD_INTERFACE:qel_internal>',
    'qel_package=qel::package_core;$<BUILD_INTERFACE:CapnProto::capnp>;$<INSTALL_INTERFACE:qel::capnp>;zstd::libzstd_shared',
    'qel_driver=qel::package_core;qel::text',
]


def write_tree(root, files):
    for path, text in files:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as f:
            f.write(text)
    # the package files' public headers, by which their includes are told apart
    for header in ('package_file.hpp', 'mapping.hpp'):
        full = os.path.join(root, check_arrows.FILES_HEADERS, header)
        if not os.path.exists(full):
            with open(full, 'w', encoding='utf-8') as f:
                f.write('')


class Includes(unittest.TestCase):
    def test_allowed_arrows_pass(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, ALLOWED.items())
            self.assertEqual(check_arrows.include_problems(root), [])

    def test_each_forbidden_arrow_is_found(self):
        for path, text in FORBIDDEN:
            with self.subTest(path), tempfile.TemporaryDirectory() as root:
                write_tree(root, list(ALLOWED.items()) + [(path, 'int x;\n' + text)])
                problems = check_arrows.include_problems(root)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f'{path}:2: '), problems[0])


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
        }
        for target, items in cases.items():
            with self.subTest(target):
                lines = [line for line in LINKS_ALLOWED if not line.startswith(target + '=')]
                problems = check_arrows.link_problems(lines + [f'{target}={items}'])
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(target + ' links '), problems[0])
        self.assertEqual(check_arrows.link_problems(LINKS_ALLOWED[1:]), ['no link line read for qel_text'])


if __name__ == '__main__':
    unittest.main()
