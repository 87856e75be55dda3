/*
 * Fixes the texts and the comparison rules of the package error type. A few payloads shared by the
 * cases are converted to package errors and then rendered in two ways: a debug form with quoted,
 * escaped strings and a message form for people. Further cases check that the payload can be read
 * back as the cause, that errno values map to system errors, and that the test support matchers
 * explain failures with the debug form.
 */
#include <qel_package/error.hpp>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel_test_support.hpp>

namespace {

using qel_package::CapnpError;
using qel_package::IoError;
using qel_package::NotInSchema;
using qel_package::PackageError;
using qel_package::Utf8Error;

// The expected texts below contain the numbers 2 and 21 and the system's own wording for these
// errno values, so they depend on the platform's error table.
const IoError NOT_FOUND = IoError::from_errno(ENOENT);
const IoError NOT_REGULAR = IoError::from_errno(EISDIR, "package path /tmp/d is not a \"file\"");
// The quotes inside the text show the difference between the renderings: the debug form escapes
// them, the message form leaves them as they are.
const CapnpError TRUNCATED{CapnpError::Kind::Failed, "message ends in the \"middle\""};
const Utf8Error BAD_BYTE{3, 1};

TEST(PackageError, RendersEveryVariant) {
  struct Case {
    std::string_view name;
    PackageError error;
    std::string_view debug;
  };
  // clang-format off
  const Case cases[] = {
      {"capnp", TRUNCATED,
       R"(Capnp(Error { kind: Failed, description: "message ends in the \"middle\"" }))"},
      {"io", NOT_FOUND,
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {"io with context", NOT_REGULAR,
       R"(Io(Os { code: 21, kind: IsADirectory, message: "Is a directory", context: "package path /tmp/d is not a \"file\"" }))"},
      {"utf8", BAD_BYTE, "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
      {"utf8 incomplete", Utf8Error{0, std::nullopt},
       "Utf8(Utf8Error { valid_up_to: 0, error_len: None })"},
      {"schema enum", NotInSchema{65535}, "SchemaEnum(NotInSchema(65535))"},
      {"invalid", PackageError::invalid("segment 2 of tile 7 \"overlaps\"\nsegment 1"),
       R"(Invalid("segment 2 of tile 7 \"overlaps\"\nsegment 1"))"},
      {"invalid empty", PackageError::invalid(""), R"(Invalid(""))"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Traced by name, because the debug text is itself what is being tested here.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(PackageError, MessagesEmbedThePayloadText) {
  struct Case {
    PackageError error;
    std::string_view message;
  };
  // clang-format off
  const Case cases[] = {
      {TRUNCATED, "package message error: Failed: message ends in the \"middle\""},
      {NOT_FOUND, "package I/O error: No such file or directory (os error 2)"},
      {NOT_REGULAR,
       "package I/O error: package path /tmp/d is not a \"file\": Is a directory (os error 21)"},
      {BAD_BYTE, "text field is not UTF-8: invalid UTF-8 sequence of 1 byte at byte 3"},
      {NotInSchema{9}, "unknown enumeration value: enum value 9 is not in the schema"},
      {PackageError::invalid("blob 4 is missing"), "invalid package: blob 4 is missing"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    // A context text goes in front of the system's description, as in the "/tmp/d" case, and the
    // error number closes the line.
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(PackageError, ConversionsKeepThePayloadAsCause) {
  // Copy initialisation compiles just as long as the conversion from the payload stays implicit;
  // making that constructor explicit would break these lines.
  const PackageError io = NOT_FOUND;
  ASSERT_TRUE(std::holds_alternative<PackageError::Io>(io.kind()));
  // Must stop the test when there is no cause, since the next line dereferences the optional.
  ASSERT_TRUE(io.cause().has_value());
  EXPECT_EQ(std::get<IoError>(*io.cause()), NOT_FOUND);

  const PackageError capnp = TRUNCATED;
  ASSERT_TRUE(std::holds_alternative<PackageError::Capnp>(capnp.kind()));
  EXPECT_EQ(std::get<CapnpError>(*capnp.cause()), TRUNCATED);

  const PackageError utf8 = BAD_BYTE;
  ASSERT_TRUE(std::holds_alternative<PackageError::Utf8>(utf8.kind()));
  EXPECT_EQ(std::get<Utf8Error>(*utf8.cause()), BAD_BYTE);

  const PackageError schema = NotInSchema{2};
  ASSERT_TRUE(std::holds_alternative<PackageError::SchemaEnum>(schema.kind()));
  EXPECT_EQ(std::get<NotInSchema>(*schema.cause()), NotInSchema{2});

  // An invalid-package error carries just its text, with no underlying error to hand out.
  EXPECT_FALSE(PackageError::invalid("no cause").cause().has_value());
}

TEST(PackageError, IoFromErrnoIsTheSystemError) {
  EXPECT_EQ(PackageError::io_errno(EACCES), PackageError(IoError::from_errno(EACCES)));
  EXPECT_EQ(IoError::from_errno(EACCES).kind_name(), "PermissionDenied");
  // Building the error from a system-category code with an empty context must equal the errno
  // shortcut.
  EXPECT_EQ((IoError{std::error_code(ENOENT, std::system_category()), {}}), NOT_FOUND);
  // Both sides are the same variant, so inequality has to come from comparing the payloads.
  EXPECT_NE(PackageError::io_errno(EACCES), PackageError::io_errno(ENOENT));
  EXPECT_NE(PackageError::invalid("a"), PackageError::invalid("b"));
}

TEST(TestSupport, MatchersExplainWithDebugRenderings) {
  const std::expected<int, PackageError> failed =
      std::unexpected(PackageError::invalid("tile 3 has no segments"));
  const std::expected<int, PackageError> ok = 5;
  EXPECT_THAT(ok, qel_test::HoldsValue());
  EXPECT_THAT(ok, qel_test::HoldsValue(5));
  EXPECT_THAT(failed, ::testing::Not(qel_test::HoldsValue()));
  EXPECT_THAT(failed, qel_test::HoldsErrorContaining("no segments"));
  // The error is present but its text lacks "blob", so this checks the text comparison and not
  // just the presence of an error.
  EXPECT_THAT(failed, ::testing::Not(qel_test::HoldsErrorContaining("blob")));
  EXPECT_THAT(failed, qel_test::HoldsErrorOf<PackageError::Invalid>());
  EXPECT_THAT(failed, ::testing::Not(qel_test::HoldsErrorOf<PackageError::Io>()));
  EXPECT_THAT(failed, qel_test::HoldsError(PackageError::invalid("tile 3 has no segments")));

  ::testing::StringMatchResultListener listener;
  // The listener collects the explanation that a failed assertion would print, so the wording can
  // be compared without failing this test.
  EXPECT_FALSE(::testing::ExplainMatchResult(qel_test::HoldsValue(), failed, &listener));
  EXPECT_EQ(listener.str(), R"(which holds the error Invalid("tile 3 has no segments"))");
  EXPECT_EQ(::testing::PrintToString(failed), R"(error: Invalid("tile 3 has no segments"))");
  EXPECT_EQ(::testing::PrintToString(PackageError(NotInSchema{1})), "SchemaEnum(NotInSchema(1))");
}

}  // namespace
