// Profile messages: cycle profiles of the tiles of one run.
//
// The accessors generated from schema/profile.capnp are the interface (root
// `schema::Profile`); this header adds the one read that can fail without a
// malformed pointer (a step kind the schema does not define), and the whole
// message as C++ values, with its writer and reader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <qel_package/schema/profile.capnp.h>
#include <qel_package/error.hpp>

namespace qel_package {

/// The kind of `step`, or the not-in-schema error carrying the stored value
/// (which converts into `PackageError::SchemaEnum`).
[[nodiscard]] std::expected<schema::StepKind, NotInSchema> read_step_kind(
    schema::ProfileStep::Reader step);

/// One step of the tile program (the `ProfileStep` message).
struct ProfileStepRecord {
  std::uint32_t id = 0;
  schema::StepKind kind = schema::StepKind::EXCHANGE;
  std::uint64_t estimated_cycles = 0;
  std::string name;
  std::vector<std::uint32_t> tiles;
  std::vector<std::pair<std::string, std::string>> attributes;  // key, value
  std::uint32_t source_line = 0;

  friend bool operator==(const ProfileStepRecord&, const ProfileStepRecord&) = default;
};

/// One execution of a step on one tile (`CycleSample`).
struct CycleSampleRecord {
  std::uint64_t start_cycle = 0;
  std::uint64_t cycles = 0;
  ProfileStepRecord step;

  friend bool operator==(const CycleSampleRecord&, const CycleSampleRecord&) = default;
};

/// The samples of one tile, in the order in which they ran (`TileProfile`).
struct TileProfileRecord {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSampleRecord> samples;

  friend bool operator==(const TileProfileRecord&, const TileProfileRecord&) = default;
};

/// A whole profile message (root `Profile`) as values.
struct ProfileRecord {
  std::uint64_t clock_frequency = 0;  // hertz; 0 when unknown
  std::uint64_t total_cycles = 0;
  std::vector<TileProfileRecord> tiles;

  friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

/// The profile message of `profile`, or the error `read_profile` would give
/// for it (a tile listed twice, a sample past `total_cycles`, a step kind
/// outside the schema, a text that is not UTF-8, ...): no message it refuses
/// is ever made.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, PackageError> encode_profile(
    const ProfileRecord& profile);

/// Writes the profile message of `profile` to `path` atomically, as
/// `replace_file` does; an encoding error writes nothing.
[[nodiscard]] std::expected<void, PackageError> write_profile(const std::filesystem::path& path,
                                                              const ProfileRecord& profile);

/// Reads a whole profile message: the checks of `summarize_profile` first
/// (with its errors), then every field; a text that is not UTF-8 is `Utf8`.
[[nodiscard]] std::expected<ProfileRecord, PackageError> read_profile(
    std::span<const std::uint8_t> bytes);

}  // namespace qel_package
