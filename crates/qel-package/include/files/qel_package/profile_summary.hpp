// The cycles of a profile message, summed per tile and step kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <qel_package/schema/profile.capnp.h>
#include <qel_package/error.hpp>

namespace qel_package {

/// Number of step kinds in the profile schema; `schema::StepKind` values run
/// from 0 to STEP_KIND_COUNT - 1.
inline constexpr std::size_t STEP_KIND_COUNT = 4;

/// The schema name of a step kind ("exchange", "compute", "synchronization",
/// "idle") for `index`, the kind's value; empty for an index of
/// STEP_KIND_COUNT or more. Never throws.
[[nodiscard]] std::string_view step_kind_name(std::size_t index);

/// The cycles one tile spent in each kind of step.
struct TileCycles {
  std::uint32_t physical_tile = 0;
  std::array<std::uint64_t, STEP_KIND_COUNT> cycles{};  // indexed by `StepKind` value
  std::uint64_t samples = 0;

  friend bool operator==(const TileCycles&, const TileCycles&) = default;
};

/// A profile message reduced to its cycle counts.
struct ProfileSummary {
  std::uint64_t clock_frequency = 0;  // hertz; 0 when unknown
  std::uint64_t total_cycles = 0;
  std::vector<TileCycles> tiles;  // in message order

  friend bool operator==(const ProfileSummary&, const ProfileSummary&) = default;
};

/// Reads a profile message (root `schema::Profile`) and sums each tile's
/// sample cycles by step kind. Hostile bytes give an error value: a malformed
/// message as `Capnp`, an unknown step kind as `SchemaEnum`; as `Invalid` an
/// empty message, a message of another schema (a root, tile, sample or step
/// whose struct sections are not the profile schema's), a tile listed twice,
/// a sample that ends after the run's `totalCycles`, and a sum beyond 64 bits.
/// A tile's samples may overlap, so its cycles may add up to more than the run.
[[nodiscard]] std::expected<ProfileSummary, PackageError> summarize_profile(
    std::span<const std::uint8_t> bytes);

}  // namespace qel_package
