// GoogleTest helpers shared by the tests of every library: a describer that
// renders project values through their debug form, matchers for
// `std::expected`, and printers so that failures show debug renderings
// instead of raw bytes.
//
//   EXPECT_THAT(frame_tile(17, image), HoldsValue());
//   EXPECT_THAT(frame_tile(17, {}), HoldsErrorContaining("empty tile image"));
//   EXPECT_THAT(app.validate(), HoldsErrorOf<PackageError::Invalid>());
//   EXPECT_THAT(TileException::from_value(16), HoldsError(std::uint8_t{16}));
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qel_test {

/// A type with a `debug()` member, the project's one-line rendering.
template <class T>
concept HasDebugMember = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

/// A type rendered by a `debug(x)` free function found by argument-dependent lookup.
template <class T>
concept HasDebugFunction = !HasDebugMember<T> && requires(const T& v) {
  { debug(v) } -> std::convertible_to<std::string>;
};

template <class T>
std::string describe(const T& value);

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

}  // namespace detail

/// Renders `value` for a failure message: its debug form when it has one,
/// `value: ...` / `error: ...` for an expected, `[a, b]` for a range, and
/// GoogleTest's own printing otherwise.
template <class T>
std::string describe(const T& value) {
  if constexpr (HasDebugMember<T>) {
    return value.debug();
  } else if constexpr (HasDebugFunction<T>) {
    return debug(value);
  } else if constexpr (detail::IsExpected<T>::value) {
    if (!value.has_value()) return "error: " + describe(value.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return "value: ()";
    } else {
      return "value: " + describe(*value);
    }
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? describe(*value) : std::string("nullopt");
  } else if constexpr (std::same_as<T, std::uint8_t> || std::same_as<T, std::int8_t>) {
    return std::to_string(static_cast<int>(value));
  } else if constexpr (detail::StringLike<T>) {
    return ::testing::PrintToString(std::string_view(value));
  } else if constexpr (std::ranges::input_range<const T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      out += describe(element);
    }
    out += ']';
    return out;
  } else {
    return ::testing::PrintToString(value);
  }
}

namespace detail {

class HoldsValueMatcher {
 public:
  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result,
                       ::testing::MatchResultListener* listener) const {
    if (!result.has_value()) {
      *listener << "which holds the error " << describe(result.error());
      return false;
    }
    return true;
  }
  void DescribeTo(std::ostream* os) const { *os << "holds a value"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "holds an error"; }
};

template <class Inner>
class HoldsValueThatMatcher {
 public:
  explicit HoldsValueThatMatcher(Inner inner) : inner_(std::move(inner)) {}
  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result,
                       ::testing::MatchResultListener* listener) const {
    if (!result.has_value()) {
      *listener << "which holds the error " << describe(result.error());
      return false;
    }
    *listener << "which holds the value " << describe(*result);
    return ::testing::Matcher<const T&>(inner_).Matches(*result);
  }
  void DescribeTo(std::ostream* os) const { *os << "holds a value that matches"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "holds no value that matches"; }

 private:
  Inner inner_;
};

class HoldsErrorContainingMatcher {
 public:
  explicit HoldsErrorContainingMatcher(std::string text) : text_(std::move(text)) {}
  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result,
                       ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which holds a value";
      return false;
    }
    const std::string rendering = describe(result.error());
    *listener << "which holds the error " << rendering;
    return rendering.find(text_) != std::string::npos;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "holds an error whose debug rendering contains " << ::testing::PrintToString(text_);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "holds no error whose debug rendering contains " << ::testing::PrintToString(text_);
  }

 private:
  std::string text_;
};

template <class Expected>
class HoldsErrorEqualToMatcher {
 public:
  explicit HoldsErrorEqualToMatcher(Expected expected) : expected_(std::move(expected)) {}
  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result,
                       ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which holds a value";
      return false;
    }
    *listener << "which holds the error " << describe(result.error());
    return result.error() == expected_;
  }
  void DescribeTo(std::ostream* os) const { *os << "holds the error " << describe(expected_); }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "does not hold the error " << describe(expected_);
  }

 private:
  Expected expected_;
};

template <class Variant>
class HoldsErrorOfMatcher {
 public:
  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result,
                       ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which holds a value";
      return false;
    }
    *listener << "which holds the error " << describe(result.error());
    return std::holds_alternative<Variant>(result.error().kind());
  }
  void DescribeTo(std::ostream* os) const { *os << "holds an error of the expected variant"; }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "holds no error of the expected variant";
  }
};

}  // namespace detail

/// Matches an expected that holds a value; on failure shows the error's debug rendering.
inline auto HoldsValue() { return ::testing::MakePolymorphicMatcher(detail::HoldsValueMatcher{}); }

/// Matches an expected whose value matches `inner` (a matcher or a value to compare with).
template <class Inner>
auto HoldsValue(Inner inner) {
  return ::testing::MakePolymorphicMatcher(detail::HoldsValueThatMatcher<Inner>(std::move(inner)));
}

/// Matches an expected holding an error whose debug rendering contains `text`.
inline auto HoldsErrorContaining(std::string text) {
  return ::testing::MakePolymorphicMatcher(detail::HoldsErrorContainingMatcher(std::move(text)));
}

/// Matches an expected holding an error equal to `expected`.
template <class Expected>
auto HoldsError(Expected expected) {
  return ::testing::MakePolymorphicMatcher(
      detail::HoldsErrorEqualToMatcher<Expected>(std::move(expected)));
}

/// Matches an expected holding an error whose `kind()` is the variant `Variant`,
/// for example `HoldsErrorOf<qel_driver::DriverError::Invalid>()`.
template <class Variant>
auto HoldsErrorOf() {
  return ::testing::MakePolymorphicMatcher(detail::HoldsErrorOfMatcher<Variant>{});
}

}  // namespace qel_test

// GoogleTest prints a value through a `PrintTo` found by argument-dependent
// lookup. These make it print project values (and expecteds whose error is a
// project error) through `describe`, in each library's namespace.
#define QEL_TEST_DEBUG_PRINTER(ns)                                         \
  namespace ns {                                                           \
  template <class T>                                                       \
  requires ::qel_test::HasDebugMember<T>                                   \
  void PrintTo(const T& value, std::ostream* os) { *os << value.debug(); } \
  }
QEL_TEST_DEBUG_PRINTER(qel_text)
QEL_TEST_DEBUG_PRINTER(qel_package)
QEL_TEST_DEBUG_PRINTER(qel_driver)
QEL_TEST_DEBUG_PRINTER(qel_harness)
#undef QEL_TEST_DEBUG_PRINTER

namespace qel_text {
struct Utf8Error;
template <class T>
void PrintTo(const std::expected<T, Utf8Error>& value, std::ostream* os) {
  *os << ::qel_test::describe(value);
}
}  // namespace qel_text

namespace qel_package {
class PackageError;
template <class T>
void PrintTo(const std::expected<T, PackageError>& value, std::ostream* os) {
  *os << ::qel_test::describe(value);
}
}  // namespace qel_package

namespace qel_driver {
class DriverError;
class TileException;
template <class T>
void PrintTo(const std::expected<T, DriverError>& value, std::ostream* os) {
  *os << ::qel_test::describe(value);
}
template <class K>
requires std::same_as<K, TileException>
void PrintTo(const std::expected<K, std::uint8_t>& value, std::ostream* os) {
  *os << ::qel_test::describe(value);
}
}  // namespace qel_driver
