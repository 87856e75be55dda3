/*
 * Turns a `std::error_code` into a kind, a debug rendering or a sentence for people. The category
 * is checked first, because a number means an errno only in the system and generic categories. For
 * those the errno chain picks the kind and the switch gives its name; codes of other categories
 * show their category name instead. The debug form sends its texts through `append_quoted`, while
 * the form for people inserts them unchanged.
 */
#include <qel_text/os_error.hpp>

#include <cerrno>

#include <qel_text/quote.hpp>

namespace qel_text {
namespace {

// The standard library has one object for each of these categories, and comparing categories
// compares their identity, not their names.
bool is_errno_category(const std::error_category& category) noexcept {
  return category == std::system_category() || category == std::generic_category();
}

}  // namespace

// The views refer to string literals, so they stay valid for the whole run and callers may keep
// them.
std::string_view os_error_kind_name(OsErrorKind kind) noexcept {
  switch (kind) {
    case OsErrorKind::NotFound: return "NotFound";
    case OsErrorKind::PermissionDenied: return "PermissionDenied";
    case OsErrorKind::ConnectionRefused: return "ConnectionRefused";
    case OsErrorKind::ConnectionReset: return "ConnectionReset";
    case OsErrorKind::HostUnreachable: return "HostUnreachable";
    case OsErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case OsErrorKind::ConnectionAborted: return "ConnectionAborted";
    case OsErrorKind::NotConnected: return "NotConnected";
    case OsErrorKind::AddrInUse: return "AddrInUse";
    case OsErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case OsErrorKind::NetworkDown: return "NetworkDown";
    case OsErrorKind::BrokenPipe: return "BrokenPipe";
    case OsErrorKind::AlreadyExists: return "AlreadyExists";
    case OsErrorKind::WouldBlock: return "WouldBlock";
    case OsErrorKind::NotADirectory: return "NotADirectory";
    case OsErrorKind::IsADirectory: return "IsADirectory";
    case OsErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case OsErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case OsErrorKind::FilesystemLoop: return "FilesystemLoop";
    case OsErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case OsErrorKind::InvalidInput: return "InvalidInput";
    case OsErrorKind::InvalidData: return "InvalidData";
    case OsErrorKind::TimedOut: return "TimedOut";
    case OsErrorKind::WriteZero: return "WriteZero";
    case OsErrorKind::StorageFull: return "StorageFull";
    case OsErrorKind::NotSeekable: return "NotSeekable";
    case OsErrorKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case OsErrorKind::FileTooLarge: return "FileTooLarge";
    case OsErrorKind::ResourceBusy: return "ResourceBusy";
    case OsErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case OsErrorKind::Deadlock: return "Deadlock";
    case OsErrorKind::CrossesDevices: return "CrossesDevices";
    case OsErrorKind::TooManyLinks: return "TooManyLinks";
    case OsErrorKind::InvalidFilename: return "InvalidFilename";
    case OsErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case OsErrorKind::Interrupted: return "Interrupted";
    case OsErrorKind::Unsupported: return "Unsupported";
    case OsErrorKind::UnexpectedEof: return "UnexpectedEof";
    case OsErrorKind::OutOfMemory: return "OutOfMemory";
    case OsErrorKind::Other: return "Other";
    case OsErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached only when `kind` holds a value that is no enumerator, for instance after a cast from
  // an integer. The switch has no `default`, which lets compilers warn when a new enumerator lacks
  // a case.
  return "Uncategorized";
}

// Compares against the platform's errno macros, so the numbers may differ between systems while
// the kinds stay the same. InvalidData, WriteZero, UnexpectedEof and Other are results of no
// branch here.
OsErrorKind os_error_kind_from_errno(int errno_value) noexcept {
  // An if-chain rather than a switch: several names share one number on
  // some systems (EAGAIN and EWOULDBLOCK, ENOTSUP and EOPNOTSUPP).
  const int e = errno_value;
  if (e == ENOENT) return OsErrorKind::NotFound;
  // Two numbers share this kind, so the kind alone doesn't tell EPERM from EACCES; the debug
  // rendering keeps the number beside it.
  if (e == EPERM || e == EACCES) return OsErrorKind::PermissionDenied;
  if (e == ECONNREFUSED) return OsErrorKind::ConnectionRefused;
  if (e == ECONNRESET) return OsErrorKind::ConnectionReset;
  if (e == EHOSTUNREACH) return OsErrorKind::HostUnreachable;
  if (e == ENETUNREACH) return OsErrorKind::NetworkUnreachable;
  if (e == ECONNABORTED) return OsErrorKind::ConnectionAborted;
  if (e == ENOTCONN) return OsErrorKind::NotConnected;
  if (e == EADDRINUSE) return OsErrorKind::AddrInUse;
  if (e == EADDRNOTAVAIL) return OsErrorKind::AddrNotAvailable;
  if (e == ENETDOWN) return OsErrorKind::NetworkDown;
  if (e == EPIPE) return OsErrorKind::BrokenPipe;
  if (e == EEXIST) return OsErrorKind::AlreadyExists;
  if (e == EAGAIN || e == EWOULDBLOCK) return OsErrorKind::WouldBlock;
  if (e == ENOTDIR) return OsErrorKind::NotADirectory;
  if (e == EISDIR) return OsErrorKind::IsADirectory;
  if (e == ENOTEMPTY) return OsErrorKind::DirectoryNotEmpty;
  if (e == EROFS) return OsErrorKind::ReadOnlyFilesystem;
  if (e == ELOOP) return OsErrorKind::FilesystemLoop;
  if (e == ESTALE) return OsErrorKind::StaleNetworkFileHandle;
  if (e == EINVAL) return OsErrorKind::InvalidInput;
  if (e == ETIMEDOUT) return OsErrorKind::TimedOut;
  if (e == ENOSPC) return OsErrorKind::StorageFull;
  if (e == ESPIPE) return OsErrorKind::NotSeekable;
  if (e == EDQUOT) return OsErrorKind::FilesystemQuotaExceeded;
  if (e == EFBIG) return OsErrorKind::FileTooLarge;
  if (e == EBUSY) return OsErrorKind::ResourceBusy;
  if (e == ETXTBSY) return OsErrorKind::ExecutableFileBusy;
  if (e == EDEADLK) return OsErrorKind::Deadlock;
  if (e == EXDEV) return OsErrorKind::CrossesDevices;
  if (e == EMLINK) return OsErrorKind::TooManyLinks;
  if (e == ENAMETOOLONG) return OsErrorKind::InvalidFilename;
  if (e == E2BIG) return OsErrorKind::ArgumentListTooLong;
  if (e == EINTR) return OsErrorKind::Interrupted;
  if (e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP) return OsErrorKind::Unsupported;
  if (e == ENOMEM) return OsErrorKind::OutOfMemory;
  // Zero, negative numbers and errnos without a branch, such as EPROTO, end here, so the function
  // has an answer for every int.
  return OsErrorKind::Uncategorized;
}

// The category test must come before the lookup: the iostream category's code 1 would otherwise be
// read as the errno with the same number.
OsErrorKind os_error_kind(const std::error_code& code) noexcept {
  if (!is_errno_category(code.category())) return OsErrorKind::Uncategorized;
  return os_error_kind_from_errno(code.value());
}

// Both forms end in the same message field and closing brace, so only the opening part depends on
// the category.
std::string os_error_debug(const std::error_code& code) {
  std::string out;
  if (is_errno_category(code.category())) {
    out = "Os { code: " + std::to_string(code.value()) +
          ", kind: " + std::string(os_error_kind_name(os_error_kind(code))) + ", message: ";
  } else {
    out = "Custom { category: ";
    // The name is quoted like the message, so a quote or control character in a category's name
    // can't break the layout.
    append_quoted(out, code.category().name());
    out += ", code: " + std::to_string(code.value()) + ", message: ";
  }
  // Quoting escapes line feeds and double quotes in the message, which keeps the rendering on one
  // line and its end recognizable.
  append_quoted(out, code.message());
  out += " }";
  return out;
}

// ENOENT on Linux gives "No such file or directory (os error 2)". The message isn't escaped here,
// so a line feed in it would reach the caller.
std::string os_error_message(const std::error_code& code) {
  if (is_errno_category(code.category())) {
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
  }
  // `message()` returns a `std::string` and stands first, so each `+` joins strings although
  // `name()` is a plain C string.
  return code.message() + " (" + code.category().name() + " error " + std::to_string(code.value()) +
         ")";
}

}  // namespace qel_text
