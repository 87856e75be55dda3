// Profile messages as values: the writer, and the reader of the whole message.

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <qel_package/file_replace.hpp>
#include <qel_package/mapping.hpp>
#include <qel_package/profile.hpp>
#include <qel_package/profile_summary.hpp>

#include <qel_internal/try.hpp>

#include "files/detail/capnp_fetch.hpp"
#include "files/detail/message_words.hpp"

namespace qel_package {
namespace {

using detail::as_text;
using detail::fetch;
using detail::fetch_text;

// Writes one step into a builder already placed in the message. The narrowing casts of the list
// sizes rely on `check_list_sizes` having passed.
void fill_step(schema::ProfileStep::Builder builder, const ProfileStepRecord& step) {
  builder.setId(step.id);
  builder.setKind(step.kind);
  builder.setEstimatedCycles(step.estimated_cycles);
  builder.setName(as_text(step.name));
  // A Cap'n Proto list gets its length when it is initialised and cannot grow afterwards, so the
  // size is given first and the elements are set by index.
  auto tiles = builder.initTiles(static_cast<unsigned>(step.tiles.size()));
  for (std::size_t i = 0; i < step.tiles.size(); ++i)
    tiles.set(static_cast<unsigned>(i), step.tiles[i]);
  auto attributes = builder.initAttributes(static_cast<unsigned>(step.attributes.size()));
  for (std::size_t i = 0; i < step.attributes.size(); ++i) {
    attributes[static_cast<unsigned>(i)].setKey(as_text(step.attributes[i].first));
    attributes[static_cast<unsigned>(i)].setValue(as_text(step.attributes[i].second));
  }
  builder.setSourceLine(step.source_line);
}

// Builds the message top down, each list allocated at its full length before it is filled.
// `check_list_sizes` must come first: 4294967297 tiles would be cast to a list of length 1, and
// the loop would then index past it.
std::vector<std::uint8_t> build_message(const ProfileRecord& profile) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Profile>();
  root.setClockFrequency(profile.clock_frequency);
  root.setTotalCycles(profile.total_cycles);
  auto tiles = root.initTiles(static_cast<unsigned>(profile.tiles.size()));
  for (std::size_t t = 0; t < profile.tiles.size(); ++t) {
    const auto& tile = profile.tiles[t];
    auto builder = tiles[static_cast<unsigned>(t)];
    builder.setPhysicalTile(tile.physical_tile);
    auto samples = builder.initSamples(static_cast<unsigned>(tile.samples.size()));
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      const auto& sample = tile.samples[s];
      auto sample_builder = samples[static_cast<unsigned>(s)];
      sample_builder.setStartCycle(sample.start_cycle);
      sample_builder.setCycles(sample.cycles);
      fill_step(sample_builder.initStep(), sample.step);
    }
  }
  // Joins the builder's segments into one array with the segment table in front, the form
  // `FlatArrayMessageReader` takes in `decode`. The words belong to the kj array, so they are
  // copied out before it goes.
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The lists of the schema hold at most 2^29 - 1 elements.
constexpr std::size_t MAX_LIST = (std::size_t{1} << 29) - 1;

// Walks the profile before anything is built and stops at the first list that is too long, naming
// the tile or step that holds it. A list of exactly `MAX_LIST` entries, 536870911, still passes.
std::expected<void, PackageError> check_list_sizes(const ProfileRecord& profile) {
  const auto too_long = [](std::string_view what, std::size_t size) {
    return std::unexpected(PackageError::invalid(
        fmt::format("{} has {} entries, more than the {} a list may hold", what, size, MAX_LIST)));
  };
  if (profile.tiles.size() > MAX_LIST)
    return too_long("the profile's tile list", profile.tiles.size());
  for (const auto& tile : profile.tiles) {
    if (tile.samples.size() > MAX_LIST) {
      return too_long(fmt::format("the sample list of tile {}", tile.physical_tile),
                      tile.samples.size());
    }
    for (const auto& sample : tile.samples) {
      if (sample.step.tiles.size() > MAX_LIST || sample.step.attributes.size() > MAX_LIST) {
        // Either list may be the one over the limit, so the larger size is reported; it is sure to
        // exceed `MAX_LIST`.
        return too_long(fmt::format("step {} of tile {}", sample.step.id, tile.physical_tile),
                        std::max(sample.step.tiles.size(), sample.step.attributes.size()));
      }
    }
  }
  return {};
}

// Copies one step out of the message, so the record stays valid after the reader is gone. Pointer
// fields go through `fetch` or `fetch_text`, since following a pointer can fail on a malformed
// message, while plain numbers are read directly.
std::expected<ProfileStepRecord, PackageError> read_step(schema::ProfileStep::Reader step) {
  ProfileStepRecord record;
  record.id = step.getId();
  // The kind is checked again here although the summary has done so, because `read_step_kind` is
  // what yields the value to store; its error carries the unknown number.
  auto kind = read_step_kind(step);
  if (!kind) return std::unexpected(PackageError(kind.error()));
  record.kind = *kind;
  record.estimated_cycles = step.getEstimatedCycles();
  QEL_ASSIGN_OR_RETURN(record.name, fetch_text([&] { return step.getName(); }));
  QEL_ASSIGN_OR_RETURN(auto tiles, fetch([&] { return step.getTiles(); }));
  record.tiles.reserve(tiles.size());
  for (const std::uint32_t tile : tiles) record.tiles.push_back(tile);
  QEL_ASSIGN_OR_RETURN(auto attributes, fetch([&] { return step.getAttributes(); }));
  for (const auto attribute : attributes) {
    QEL_ASSIGN_OR_RETURN(auto key, fetch_text([&] { return attribute.getKey(); }));
    QEL_ASSIGN_OR_RETURN(auto value, fetch_text([&] { return attribute.getValue(); }));
    record.attributes.emplace_back(std::move(key), std::move(value));
  }
  record.source_line = step.getSourceLine();
  return record;
}

// `bytes` are whole aligned words that `summarize_profile` accepted.
std::expected<ProfileRecord, PackageError> decode(std::span<const std::uint8_t> bytes) {
  // The division drops nothing, as the bytes are whole words: 80 bytes give 10 words.
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              bytes.size() / sizeof(capnp::word));
  const capnp::ReaderOptions options = detail::bounded_reader_options(words.size());
  // Held by pointer because a message reader can be neither copied nor moved. It must outlive
  // `root` and all the readers taken from it below.
  QEL_ASSIGN_OR_RETURN(auto reader, fetch([&] {
                         return std::make_unique<capnp::FlatArrayMessageReader>(words, options);
                       }));
  QEL_ASSIGN_OR_RETURN(auto root, fetch([&] { return reader->getRoot<schema::Profile>(); }));
  ProfileRecord profile{.clock_frequency = root.getClockFrequency(),
                        .total_cycles = root.getTotalCycles(),
                        .tiles = {}};
  QEL_ASSIGN_OR_RETURN(auto tiles, fetch([&] { return root.getTiles(); }));
  // The reservation takes the list's own count, which is why `read_profile` lets
  // `summarize_profile` walk every tile first.
  profile.tiles.reserve(tiles.size());
  for (const auto tile : tiles) {
    TileProfileRecord record{.physical_tile = tile.getPhysicalTile(), .samples = {}};
    QEL_ASSIGN_OR_RETURN(auto samples, fetch([&] { return tile.getSamples(); }));
    record.samples.reserve(samples.size());
    for (const auto sample : samples) {
      // A step that was never set reads as the default step, so such a sample still gets a full
      // record with default values.
      QEL_ASSIGN_OR_RETURN(auto step, fetch([&] { return sample.getStep(); }));
      QEL_ASSIGN_OR_RETURN(auto step_record, read_step(step));
      record.samples.push_back(CycleSampleRecord{.start_cycle = sample.getStartCycle(),
                                                 .cycles = sample.getCycles(),
                                                 .step = std::move(step_record)});
    }
    profile.tiles.push_back(std::move(record));
  }
  return profile;
}

}  // namespace

// Checks the list sizes, builds the message, then reads it back and drops the result: only success
// matters. A profile with a tile listed twice, or a sample running past the total cycles, is
// therefore refused here and no bytes are returned. The price is a full summary and decode on each
// call.
std::expected<std::vector<std::uint8_t>, PackageError> encode_profile(
    const ProfileRecord& profile) {
  QEL_TRY(check_list_sizes(profile));
  // Declared outside the `try` so that the bytes remain for the read-back. Running out of memory
  // while building is reported as ENOMEM and does not leave as an exception.
  std::vector<std::uint8_t> bytes;
  try {
    QEL_ASSIGN_OR_RETURN(bytes, fetch([&] { return build_message(profile); }));
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::io_errno(ENOMEM));
  }
  // The reader is the one place of the rules: what it refuses is never written.
  QEL_TRY(read_profile(bytes));
  return bytes;
}

std::expected<void, PackageError> write_profile(const std::filesystem::path& path,
                                                const ProfileRecord& profile) {
  // Encoding finishes before the path is touched, so a refused profile leaves an existing file as
  // it was.
  QEL_ASSIGN_OR_RETURN(auto bytes, encode_profile(profile));
  return replace_file(path, bytes);
}

std::expected<ProfileRecord, PackageError> read_profile(std::span<const std::uint8_t> bytes) {
  // The summary goes first because it holds the checks that `decode` leaves out: struct layouts,
  // tiles listed twice and samples past the total. Its result is not needed, so the message is
  // walked twice.
  QEL_TRY(summarize_profile(bytes));
  return detail::decode_message_words(bytes, "the profile message",
                                      [](auto words) { return decode(words); });
}

}  // namespace qel_package
