// Summing the cycles of a profile message per tile and step kind.

#include <qel_package/profile_summary.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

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

std::expected<TileCycles, PackageError> summarize_tile(schema::TileProfile::Reader tile) {
  TileCycles result{.physical_tile = tile.getPhysicalTile(), .cycles = {}, .samples = 0};
  QEL_ASSIGN_OR_RETURN(auto samples, fetch([&] { return tile.getSamples(); }));
  for (const auto sample : samples) {
    QEL_ASSIGN_OR_RETURN(auto step, fetch([&] { return sample.getStep(); }));
    auto kind = read_step_kind(step);
    if (!kind) return std::unexpected(PackageError(kind.error()));
    auto& sum = result.cycles[static_cast<std::size_t>(*kind)];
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
  QEL_ASSIGN_OR_RETURN(auto root, fetch([&] { return reader->getRoot<schema::Profile>(); }));

  ProfileSummary summary{.clock_frequency = root.getClockFrequency(),
                         .total_cycles = root.getTotalCycles(),
                         .tiles = {}};
  QEL_ASSIGN_OR_RETURN(auto tiles, fetch([&] { return root.getTiles(); }));
  summary.tiles.reserve(std::min<std::size_t>(tiles.size(), words.size()));
  for (const auto tile : tiles) {
    QEL_ASSIGN_OR_RETURN(auto cycles, summarize_tile(tile));
    summary.tiles.push_back(cycles);
  }
  return summary;
}

}  // namespace

std::string_view step_kind_name(std::size_t index) {
  return index < STEP_KIND_NAMES.size() ? STEP_KIND_NAMES[index] : std::string_view();
}

std::expected<ProfileSummary, PackageError> summarize_profile(std::span<const std::uint8_t> bytes) {
  return detail::decode_message_words(
      bytes, "the profile message",
      [](std::span<const std::uint8_t> words) { return decode_profile(words); });
}

}  // namespace qel_package
