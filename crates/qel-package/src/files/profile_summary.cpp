// Summing the cycles of a profile message per tile and step kind.

#include <qel_package/profile_summary.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include <capnp/any.h>
#include <capnp/serialize.h>

#include <qel_package/mapping.hpp>
#include <qel_package/profile.hpp>

#include <qel_internal/try.hpp>

#include "detail/invalid.hpp"
#include "files/detail/capnp_fetch.hpp"
#include "files/detail/file_io.hpp"
#include "files/detail/message_words.hpp"

namespace qel_package {
namespace {

using detail::fetch;
using detail::invalid;

// clang-format off
constexpr std::array<std::string_view, STEP_KIND_COUNT> STEP_KIND_NAMES = {
    "exchange", "compute", "synchronization", "idle"};
// clang-format on

// A struct whose sections differ from those of `T` was written for another
// schema: an application package read as a profile, say.
template <typename T>
bool has_layout_of(capnp::AnyStruct::Reader any) {
  // Cap'n Proto would accept a struct of another size and fill missing fields with defaults, so a
  // foreign message could pass as a profile full of zeros. Asking for equal sizes stops that, but
  // it also refuses a profile whose schema has since gained a word or a pointer. The data section
  // is measured in bytes, hence the factor.
  return any.getDataSection().size() == T::_capnpPrivate::dataWordSize * sizeof(capnp::word) &&
         any.getPointerSection().size() == T::_capnpPrivate::pointerCount;
}

// `what` names the struct in the error. Sizes are reported in words, so the byte count is divided
// back.
template <typename T>
std::expected<void, PackageError> check_layout(capnp::AnyStruct::Reader any,
                                               std::string_view what) {
  if (has_layout_of<T>(any)) return {};
  return invalid(
      "{} has {} data words and {} pointers where a profile's has {} and {}: not a profile "
      "message",
      what, any.getDataSection().size() / sizeof(capnp::word), any.getPointerSection().size(),
      T::_capnpPrivate::dataWordSize, T::_capnpPrivate::pointerCount);
}

// Adds up one tile's cycles by step kind and stops at the first bad sample. `result.samples`
// doubles as the index of the current sample in the error texts, so it is raised only at the end
// of each round.
std::expected<TileCycles, PackageError> summarize_tile(schema::TileProfile::Reader tile,
                                                       std::uint64_t total_cycles) {
  TileCycles result{.physical_tile = tile.getPhysicalTile(), .cycles = {}, .samples = 0};
  QEL_TRY(check_layout<schema::TileProfile>(tile, fmt::format("tile {}", result.physical_tile)));
  QEL_ASSIGN_OR_RETURN(auto samples, fetch([&] { return tile.getSamples(); }));
  for (const auto sample : samples) {
    QEL_TRY(check_layout<schema::CycleSample>(
        sample, fmt::format("sample {} of tile {}", result.samples, result.physical_tile)));
    QEL_ASSIGN_OR_RETURN(auto step, fetch([&] { return sample.getStep(); }));
    // A step never set reads as the default step, with empty sections.
    const capnp::AnyStruct::Reader any_step = step;
    // Both sections empty means an unset step, which is let through; a step with content in either
    // must match the layout in full.
    if (any_step.getDataSection().size() != 0 || any_step.getPointerSection().size() != 0) {
      QEL_TRY(check_layout<schema::ProfileStep>(
          step,
          fmt::format("the step of sample {} of tile {}", result.samples, result.physical_tile)));
    }
    auto kind = read_step_kind(step);
    if (!kind) return std::unexpected(PackageError(kind.error()));
    // The sum is tested for overflow before it is compared. With a total of 100, a start of 90 and
    // 20 cycles give 110 and are refused, while 10 cycles end exactly at 100 and pass. A start of
    // 2^64 - 1 with 2 cycles would wrap to 1 and seem to fit if only the comparison were made.
    std::uint64_t end = 0;
    if (__builtin_add_overflow(sample.getStartCycle(), sample.getCycles(), &end) ||
        end > total_cycles) {
      return invalid(
          "sample {} of tile {} runs from cycle {} for {} cycles, past the run's total of {} "
          "cycles",
          result.samples, result.physical_tile, sample.getStartCycle(), sample.getCycles(),
          total_cycles);
    }
    // The kind serves as an array index, so `read_step_kind` has to refuse unknown numbers before
    // this point.
    auto& sum = result.cycles[static_cast<std::size_t>(*kind)];
    // Samples are held against the total one by one and may overlap, so their sum can pass it: two
    // samples of 2^63 cycles from cycle 0 each fit a total of 2^64 - 1, yet together overflow.
    if (__builtin_add_overflow(sum, sample.getCycles(), &sum)) {
      return invalid("the {} cycles of tile {} exceed 64 bits",
                     STEP_KIND_NAMES[static_cast<std::size_t>(*kind)], result.physical_tile);
    }
    ++result.samples;
  }
  return result;
}

// Every sample and its step are read once, so the message's own size bounds an
// honest traversal and stops aliased pointers.
std::expected<ProfileSummary, PackageError> decode_profile(std::span<const std::uint8_t> bytes) {
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              bytes.size() / sizeof(capnp::word));
  const capnp::ReaderOptions options = detail::bounded_reader_options(words.size());
  QEL_ASSIGN_OR_RETURN(auto reader, fetch([&] {
                         return std::make_unique<capnp::FlatArrayMessageReader>(words, options);
                       }));
  // The root is read twice, first without a type so that its real section sizes can be checked,
  // then as a `Profile` once they match.
  QEL_ASSIGN_OR_RETURN(auto any_root, fetch([&] { return reader->getRoot<capnp::AnyStruct>(); }));
  QEL_TRY(check_layout<schema::Profile>(any_root, "the root struct"));
  QEL_ASSIGN_OR_RETURN(auto root, fetch([&] { return reader->getRoot<schema::Profile>(); }));

  ProfileSummary summary{.clock_frequency = root.getClockFrequency(),
                         .total_cycles = root.getTotalCycles(),
                         .tiles = {}};
  QEL_ASSIGN_OR_RETURN(auto tiles, fetch([&] { return root.getTiles(); }));
  // A list can claim more elements than the message has words, so the smaller number is reserved:
  // 1000 claimed tiles in a message of 100 words reserve room for 100. The vector still grows if
  // more turn up.
  summary.tiles.reserve(std::min<std::size_t>(tiles.size(), words.size()));
  std::unordered_set<std::uint32_t> seen;
  for (const auto tile : tiles) {
    QEL_ASSIGN_OR_RETURN(auto cycles, summarize_tile(tile, summary.total_cycles));
    // `insert` reports false for a number already present, so each physical tile appears at most
    // once in the summary.
    if (!seen.insert(cycles.physical_tile).second) {
      return invalid("tile {} is listed twice", cycles.physical_tile);
    }
    summary.tiles.push_back(cycles);
  }
  return summary;
}

}  // namespace

// An index past the last name gives an empty view and no error, so callers may pass any number.
std::string_view step_kind_name(std::size_t index) {
  return index < STEP_KIND_NAMES.size() ? STEP_KIND_NAMES[index] : std::string_view();
}

std::expected<ProfileSummary, PackageError> summarize_profile(std::span<const std::uint8_t> bytes) {
  // Gives empty input an error of its own before any attempt to read words from it.
  if (bytes.empty()) return invalid("the profile message is empty (0 bytes)");
  return detail::decode_message_words(
      bytes, "the profile message",
      [](std::span<const std::uint8_t> words) { return decode_profile(words); });
}

}  // namespace qel_package
