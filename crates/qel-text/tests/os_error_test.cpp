/*
 * Checks the error renderings and the errno-to-kind mapping for system, generic and iostream
 * codes. Expected numbers and messages are written out as Linux gives them, except for the
 * iostream message, which is read from the code under test.
 */
#include <qel_text/os_error.hpp>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace {

using qel_text::OsErrorKind;

// EPROTO is the case without a kind: it must still show its number and message, with
// `Uncategorized` between them.
TEST(OsError, RendersSystemErrors) {
  struct Case {
    int value;
    std::string_view debug;
  };
  // clang-format off
  const Case cases[] = {
      {ENOENT, R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {EPIPE, R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })"},
      {EACCES, R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {ENOSPC, R"(Os { code: 28, kind: StorageFull, message: "No space left on device" })"},
      {EPROTO, R"(Os { code: 71, kind: Uncategorized, message: "Protocol error" })"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The cases have no names, so the errno number is attached to a failure to tell which one
    // broke.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(qel_text::os_error_debug(std::error_code(c.value, std::system_category())), c.debug);
  }
  EXPECT_EQ(qel_text::os_error_message(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
}

// `make_error_code` puts a `std::errc` value in the generic category, so this fails if only the
// system category is treated as errno.
TEST(OsError, GenericCategoryIsAnErrnoToo) {
  const auto code = std::make_error_code(std::errc::broken_pipe);
  EXPECT_EQ(qel_text::os_error_kind(code), OsErrorKind::BrokenPipe);
  EXPECT_EQ(qel_text::os_error_debug(code),
            R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })");
}

// The last two rows are no real errors: 0 means success and -1 is no errno, and both must fall
// through to `Uncategorized`.
TEST(OsError, KindsFromErrno) {
  const std::pair<int, OsErrorKind> cases[] = {
      {EPERM, OsErrorKind::PermissionDenied},     {ECONNREFUSED, OsErrorKind::ConnectionRefused},
      {ECONNRESET, OsErrorKind::ConnectionReset}, {EEXIST, OsErrorKind::AlreadyExists},
      {EAGAIN, OsErrorKind::WouldBlock},          {EINVAL, OsErrorKind::InvalidInput},
      {ETIMEDOUT, OsErrorKind::TimedOut},         {EINTR, OsErrorKind::Interrupted},
      {ENOSYS, OsErrorKind::Unsupported},         {ENOMEM, OsErrorKind::OutOfMemory},
      {EFBIG, OsErrorKind::FileTooLarge},         {ENOTDIR, OsErrorKind::NotADirectory},
      {EISDIR, OsErrorKind::IsADirectory},        {ENOTEMPTY, OsErrorKind::DirectoryNotEmpty},
      {EROFS, OsErrorKind::ReadOnlyFilesystem},   {0, OsErrorKind::Uncategorized},
      {-1, OsErrorKind::Uncategorized},
  };
  for (const auto& [value, kind] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(qel_text::os_error_kind_from_errno(value), kind);
  }
}

// Code 1 would be EPERM if read as an errno, so the kind shows that the category is respected. The
// message text is left to the standard library, so the expectation is built from `code.message()`.
TEST(OsError, OtherCategoriesRenderAsCustom) {
  const auto code = std::make_error_code(std::io_errc::stream);
  EXPECT_EQ(qel_text::os_error_kind(code), OsErrorKind::Uncategorized);
  EXPECT_EQ(qel_text::os_error_debug(code),
            "Custom { category: \"iostream\", code: 1, message: \"" + code.message() + "\" }");
}

}  // namespace
