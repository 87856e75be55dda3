#!/usr/bin/env python3
"""Tests of the check table generator: what it reads from a source and what it refuses."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tools'))
import check_table  # noqa: E402

SOURCE = '''\
#include <qel_harness/check.hpp>

namespace lib {

void helper() {}

namespace tests {

QEL_CHECK()
void second() {}

QEL_CHECK(ignore = "needs \\"hardware\\"", kind = integration)
void first() {}

}  // namespace tests

QEL_CHECK(should_fail = "overflow")
qel_harness::ExitStatus at_root() { return {}; }

namespace deep::er {
QEL_CHECK(should_fail, ignore)

  void nested(void) {}
}  // namespace deep::er

}  // namespace lib
'''


def read(text, root='lib'):
    return check_table.read_checks(text.split('\n'), root.split('::'), 'x.cpp')


class ReadsChecks(unittest.TestCase):
    def test_names_positions_and_settings(self):
        checks = {c['name']: c for c in read(SOURCE)}
        self.assertEqual(list(checks), ['at_root', 'deep::er::nested', 'tests::first', 'tests::second'])
        second = checks['tests::second']
        self.assertEqual((second['line'], second['column'], second['end_column']), (10, 6, 12))
        self.assertEqual(second['qualified'], 'lib::tests::second')
        first = checks['tests::first']
        self.assertEqual((first['ignore'], first['ignore_message'], first['kind']),
                         (True, '"needs \\"hardware\\""', 'Integration'))
        root = checks['at_root']
        self.assertEqual((root['should_fail'], root['returns'], root['column']),
                         ('"overflow"', 'qel_harness::ExitStatus', 25))
        nested = checks['deep::er::nested']
        self.assertEqual((nested['should_fail'], nested['ignore'], nested['line'], nested['column']),
                         ('', True, 23, 8))

    def test_namespaces_follow_braces_not_comments(self):
        text = r'''namespace lib {
using namespace std::literals;
namespace alias = std;
struct S { int f() { return '}'; } };  /* } */
const char* const A = "} namespace x {";
const char* const B = R"x(} " })x";
constexpr int C = 1'000;
namespace tests {
  // }
  QEL_CHECK()
  void indented() {
    if (C > 0) { }
  }
}
QEL_CHECK()
void after_tests() {}
}
/* a marker in a comment is no marker:
QEL_CHECK()
void commented() {}
*/
namespace lib::more {
QEL_CHECK()
void f() {} }  // namespace wrong::comment
namespace outside {
QEL_CHECK()
void g() {}
}
'''
        with self.assertRaises(check_table.TableError) as refused:
            read(text)
        self.assertIn('x.cpp:27: the check is outside namespace lib', str(refused.exception))
        checks = {c['name']: c for c in read(text.split('namespace outside')[0])}
        self.assertEqual(list(checks), ['after_tests', 'more::f', 'tests::indented'])
        indented = checks['tests::indented']
        self.assertEqual((indented['line'], indented['column'], indented['end_column']), (11, 8, 16))

    def test_table_namespace(self):
        text = check_table.write_table(read(SOURCE), ['lib'], 'x.cpp', 'x.cpp', [], ['lib', 'tests'])
        self.assertIn('namespace lib::tests {\nnamespace {\n', text)
        self.assertIn('.name = "tests::first",', text)
        self.assertTrue(text.endswith('}  // namespace lib::tests\n'))

    def test_sorts_by_bytes(self):
        text = 'namespace r {\nQEL_CHECK()\nvoid b() {}\nQEL_CHECK()\nvoid B() {}\nQEL_CHECK()\nvoid a_() {}\n}  // namespace r\n'
        self.assertEqual([c['name'] for c in read(text, 'r')], ['B', 'a_', 'b'])

    def test_refuses(self):
        cases = {
            'marker without a function': 'namespace lib {\nQEL_CHECK()\nint x = 1;\n}  // namespace lib\n',
            'marker at the end': 'namespace lib {\nQEL_CHECK()\n',
            'function with parameters': 'namespace lib {\nQEL_CHECK()\nvoid f(int) {}\n}  // namespace lib\n',
            'outside the root': 'namespace other {\nQEL_CHECK()\nvoid f() {}\n}  // namespace other\n',
            'anonymous namespace': 'namespace lib {\nnamespace {\nQEL_CHECK()\nvoid f() {}\n}  // namespace\n}  // namespace lib\n',
            'two checks of one name': 'namespace lib {\nQEL_CHECK()\nvoid f() {}\n}  // namespace lib\nnamespace lib {\nQEL_CHECK()\nvoid f() {}\n}  // namespace lib\n',
            'unknown argument': 'namespace lib {\nQEL_CHECK(slow)\nvoid f() {}\n}  // namespace lib\n',
            'unknown kind': 'namespace lib {\nQEL_CHECK(kind = fast)\nvoid f() {}\n}  // namespace lib\n',
            'ignore with a word': 'namespace lib {\nQEL_CHECK(ignore = later)\nvoid f() {}\n}  // namespace lib\n',
        }
        for name, text in cases.items():
            with self.subTest(name):
                with self.assertRaises(check_table.TableError):
                    read(text)


class WritesTheTable(unittest.TestCase):
    def test_table_entries(self):
        text = check_table.write_table(read(SOURCE), ['lib'], 'src/x.cpp', 'src/x.cpp', ['h.hpp'])
        self.assertIn('#include "h.hpp"\n', text)
        self.assertIn('namespace lib::tests { void first(); }\n', text)
        self.assertIn('namespace lib { qel_harness::ExitStatus at_root(); }\n', text)
        self.assertIn('.ignore_message = "needs \\"hardware\\"",\n', text)
        self.assertIn('.should_fail = qel_harness::ShouldFail::yes_with("overflow"),\n', text)
        self.assertIn('.should_fail = qel_harness::ShouldFail::yes(),\n', text)
        self.assertIn('.kind = qel_harness::CheckKind::Integration,\n', text)
        self.assertIn('.run = &qel_harness::run_check<&::lib::deep::er::nested>,\n', text)
        self.assertIn('void main() { qel_harness::test_main_static(CHECKS); }\n', text)
        self.assertLess(text.index('"at_root"'), text.index('"tests::second"'))


if __name__ == '__main__':
    unittest.main()
