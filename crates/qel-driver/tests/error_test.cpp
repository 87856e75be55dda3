/*
 * Pins the driver's error type: its debug text, its plain message, its equality and the conversion
 * from a package error. Each test builds errors through the named factories or by conversion and
 * compares them with literal text, so a change of wording or escaping shows up here. The cases
 * built from errno values also expect the system's own message strings and numbers, such as code 2
 * for ENOENT.
 */
#include <qel_driver/error.hpp>

#include <cerrno>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel_test_support.hpp>

namespace {

using qel_driver::DriverError;
using qel_driver::ElfError;
using qel_package::IoError;
using qel_package::PackageError;
using namespace std::string_view_literals;

TEST(DriverError, RendersEveryVariant) {
  struct Case {
    std::string_view name;
    // Copy-initialized from each row, so the row that gives a bare PackageError compiles only
    // while its conversion to DriverError is implicit.
    DriverError error;
    std::string_view debug;
  };
  // clang-format off
  const Case cases[] = {
      {"io", DriverError::io("open device", IoError::from_errno(ENOENT)),
       R"(Io { operation: "open device", source: Os { code: 2, kind: NotFound, message: "No such file or directory" } })"},
      {"invalid", DriverError::invalid("cannot frame empty tile image"),
       R"(Invalid("cannot frame empty tile image"))"},
      {"timeout", DriverError::timeout("mark 3 not reached after 5 s"),
       R"(Timeout("mark 3 not reached after 5 s"))"},
      {"nested package error with quote and line break",
       DriverError::package(PackageError::invalid("tile \"7\"\nhas no segments")),
       R"(Package(Invalid("tile \"7\"\nhas no segments")))"},
      {"converted package error", PackageError(qel_package::NotInSchema{4}),
       "Package(SchemaEnum(NotInSchema(4)))"},
      {"elf", DriverError::elf(ElfError{"truncated header"}),
       R"(Elf(ElfError("truncated header")))"},
      {"escapes in every text", DriverError::invalid(std::string("tab\there\r\0'q' \\ \x01"sv)),
       R"(Invalid("tab\there\r\0'q' \\ \u{1}"))"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The debug text stays on one line even when the payload holds a real line break, as the
    // nested package error does.
    EXPECT_EQ(c.error.debug().find('\n'), std::string::npos);
  }
}

TEST(DriverError, PackageErrorIsCarriedUnchanged) {
  const PackageError inner = IoError::from_errno(EACCES);
  // Both declarations convert implicitly, first IoError to PackageError, then PackageError to
  // DriverError. `inner` is kept for the comparisons below.
  const DriverError outer = inner;
  ASSERT_TRUE(std::holds_alternative<DriverError::Package>(outer.kind()));
  EXPECT_EQ(std::get<DriverError::Package>(outer.kind()).error, inner);
  EXPECT_EQ(outer, DriverError::package(inner));
  EXPECT_EQ(outer.message(), "package I/O error: Permission denied (os error 13)");

  // A package failure passes up through a driver result as it is.
  const std::expected<int, DriverError> result = std::unexpected(PackageError::invalid("x"));
  EXPECT_THAT(result, qel_test::HoldsErrorOf<DriverError::Package>());
  EXPECT_THAT(result, qel_test::HoldsErrorContaining(R"(Package(Invalid("x")))"));
}

TEST(DriverError, EqualityComparesPayloads) {
  EXPECT_EQ(DriverError::invalid("a"), DriverError::invalid("a"));
  // The same text under another kind is a different error, so the kind takes part in the
  // comparison.
  EXPECT_NE(DriverError::invalid("a"), DriverError::timeout("a"));
  EXPECT_NE(DriverError::invalid("a"), DriverError::invalid("b"));
  // The operation is compared by its text, not by where the text lives.
  const std::string op = "read";
  EXPECT_EQ(DriverError::io(op, IoError::from_errno(EIO)),
            DriverError::io("read", IoError::from_errno(EIO)));
  EXPECT_NE(DriverError::elf(ElfError{"bad magic"}), DriverError::elf(ElfError{"bad class"}));
}

TEST(DriverError, MessagesEmbedThePayloadText) {
  // The operation name leads the message of an I/O error; the other kinds put a fixed prefix
  // before their text.
  EXPECT_EQ(DriverError::io("open device", IoError::from_errno(ENOENT)).message(),
            "open device failed: No such file or directory (os error 2)");
  EXPECT_EQ(DriverError::invalid("no image").message(), "invalid input: no image");
  EXPECT_EQ(DriverError::timeout("mark 3").message(), "timed out: mark 3");
  EXPECT_EQ(DriverError::elf(ElfError{"bad magic"}).message(), "ELF object error: bad magic");
}

}  // namespace
