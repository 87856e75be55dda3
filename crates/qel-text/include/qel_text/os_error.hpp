// Rendering of operating-system errors, shared by the package library and the runner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qel_text {

/// The category of an operating-system error, independent of its number.
enum class OsErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

/// The kind's name, for example "NotFound"; a static text.
[[nodiscard]] std::string_view os_error_kind_name(OsErrorKind kind) noexcept;

/// The kind of an `errno` value; `Uncategorized` for a number without one.
[[nodiscard]] OsErrorKind os_error_kind_from_errno(int errno_value) noexcept;

/// The kind of `code`: its errno kind for the system and generic categories,
/// `Uncategorized` for any other category.
[[nodiscard]] OsErrorKind os_error_kind(const std::error_code& code) noexcept;

/// One-line rendering: `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
/// A code of another category renders as
/// `Custom { category: "<name>", code: <n>, message: "<text>" }`.
[[nodiscard]] std::string os_error_debug(const std::error_code& code);

/// Text for people: "No such file or directory (os error 2)", or
/// "<text> (<category> error <n>)" for another category.
[[nodiscard]] std::string os_error_message(const std::error_code& code);

}  // namespace qel_text
