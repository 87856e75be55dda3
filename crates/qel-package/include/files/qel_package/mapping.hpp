// Copying between package records and package messages.
//
// The writers fill builders of a message the caller owns; the readers take
// readers into a message and return owned records that no longer refer to
// it. Readers fetch fields in a fixed order and return the first failure:
// a malformed pointer as `PackageError::Capnp`, text that is not UTF-8 as
// `PackageError::Utf8`. Nothing here throws; nothing here checks more than
// reading needs (blob indices, page and tile numbers are the work of
// `Application::validate`).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <capnp/list.h>
#include <capnp/message.h>

#include <qel_package/schema/application.capnp.h>
#include <qel_package/error.hpp>
#include <qel_package/records.hpp>

namespace qel_package {

/// Nesting limit of package messages: the schema nests at most six levels
/// (application, host exchange, call list, call, slice list, slice), so a
/// deeper chain is hostile; 16 leaves room for the schema to grow.
inline constexpr int PACKAGE_NESTING_LIMIT = 16;

/// Largest package message, in bytes, that the writer produces and the
/// reader admits (64 GiB): a bound on the memory one package may claim.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{1} << 36;

/// Most elements of one list and most bytes of one Text or Data field, plus
/// one: the Cap'n Proto encoding counts both in 29 bits.
inline constexpr std::uint64_t MAX_LIST_ELEMENTS = std::uint64_t{1} << 29;

/// Fills `output`, initialized with `tiles.size()` elements, with one tile
/// image per record, segments included. `Segment::blob` must fit in 32 bits
/// (`Application::write` refuses it otherwise).
void write_tiles(capnp::List<schema::TileImage>::Builder output, std::span<const TileImage> tiles);

/// Reads every tile image and its segments; fails at the first tile whose
/// `segments` cannot be fetched.
[[nodiscard]] std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader input);

/// Fills `output`, initialized with `bindings.size()` elements, with one
/// binding per record; serves inputs, outputs and weights alike.
void write_bindings(capnp::List<schema::Binding>::Builder output,
                    std::span<const Binding> bindings);

/// Reads every binding, fetching `name`, `dtype`, `shape`, `slices` in that
/// order; fails at the first binding with a malformed field or non-UTF-8 text.
[[nodiscard]] std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader input);

/// Fills the `hostExchange` struct of a package with pages, attach order and
/// calls, each list initialized here with its record vector's length.
void write_host_exchange(schema::HostExchange::Builder output, const HostExchange& host);

/// Fills `output`, initialized with `slices.size()` elements, one slice per record.
void write_host_slices(capnp::List<schema::HostSlice>::Builder output,
                       std::span<const HostSlice> slices);

/// Reads pages, attach order and calls in that order; in each call `name`,
/// `inputs`, `outputs`, `inputBatchEnds`, `outputBatchEnds`. Returns the
/// first failure and no host exchange. Like the other readers that return an
/// error, memory that runs out is `Io` (ENOMEM), never an exception.
[[nodiscard]] std::expected<HostExchange, PackageError> read_host_exchange(
    schema::HostExchange::Reader input);

/// Reads a fetched slice list; it cannot fail (running out of memory stops the program).
[[nodiscard]] std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader input);

/// Reader options that admit the largest package the writer produces
/// (`MAX_PACKAGE_BYTES`, blob contents included) and `PACKAGE_NESTING_LIMIT`.
/// `Application::read` tightens the traversal limit to the message's own size.
[[nodiscard]] capnp::ReaderOptions capnp_reader_options();

}  // namespace qel_package
