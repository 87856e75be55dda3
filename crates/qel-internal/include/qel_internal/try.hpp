// Passing an error on: the one way the libraries return early from a failed
// `std::expected`. Private to the build (never installed).
//
//   QEL_TRY(check_count(n));                       // returns the error, if any
//   QEL_ASSIGN_OR_RETURN(auto frames, frame(img)); // binds the value or returns
//
// The error is moved into `std::unexpected`, so it converts to the enclosing
// function's error type where that type converts from it (a `PackageError`
// inside a function returning `DriverError`, for instance).
#pragma once

#include <expected>
#include <utility>

#define QEL_INTERNAL_CONCAT_INNER(a, b) a##b
#define QEL_INTERNAL_CONCAT(a, b) QEL_INTERNAL_CONCAT_INNER(a, b)

/// Evaluates `expression`, a `std::expected`; returns its error from the
/// enclosing function when it holds one.
#define QEL_TRY(expression)                                      \
  do {                                                           \
    if (auto qel_try_result = (expression); !qel_try_result)     \
      return std::unexpected(std::move(qel_try_result.error())); \
  } while (false)

/// Evaluates `expression`, a `std::expected`; returns its error from the
/// enclosing function when it holds one, and otherwise declares `lhs`
/// (for instance `auto bytes` or `const auto& image`) from its value.
#define QEL_ASSIGN_OR_RETURN(lhs, expression) \
  QEL_INTERNAL_ASSIGN_OR_RETURN(QEL_INTERNAL_CONCAT(qel_try_value_, __LINE__), lhs, expression)

#define QEL_INTERNAL_ASSIGN_OR_RETURN(temporary, lhs, expression)       \
  auto temporary = (expression);                                        \
  if (!temporary) return std::unexpected(std::move(temporary.error())); \
  lhs = std::move(*temporary)
