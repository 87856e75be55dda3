// Passing errors on: the caller's function returns the error of a failed
// `std::expected` unchanged (or converted, as PackageError to DriverError).
#pragma once

#include <expected>
#include <utility>

#define QEL_DETAIL_CONCAT_INNER(a, b) a##b
#define QEL_DETAIL_CONCAT(a, b) QEL_DETAIL_CONCAT_INNER(a, b)

/// Returns the error of `expression` from the enclosing function.
#define QEL_TRY(expression)                                       \
  do {                                                            \
    if (auto qel_try_result_ = (expression); !qel_try_result_) {  \
      return std::unexpected(std::move(qel_try_result_.error())); \
    }                                                             \
  } while (false)

/// Declares `lhs` from the value of `expression`, or returns its error.
#define QEL_ASSIGN_OR_RETURN(lhs, expression) \
  QEL_DETAIL_ASSIGN_OR_RETURN(QEL_DETAIL_CONCAT(qel_assign_result_, __LINE__), lhs, expression)

#define QEL_DETAIL_ASSIGN_OR_RETURN(result, lhs, expression)      \
  auto result = (expression);                                     \
  if (!result) return std::unexpected(std::move(result.error())); \
  lhs = std::move(*result)
