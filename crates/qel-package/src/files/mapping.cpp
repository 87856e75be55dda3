/*
 * Copies tiles, bindings and the host exchange between in-memory structs and their Cap'n Proto
 * form. The write functions fill a list or struct that the caller has already allocated in the
 * message, and size each nested list from the vector about to be copied into it. The read
 * functions go the other way: scalars are copied as stored, pointer fields are followed through
 * fetch or fetch_text, and the first failure ends the read and drops what was built so far. Small
 * helpers that copy one list each do the inner work and let an allocation failure pass up to the
 * reader that called them.
 */
#include <qel_package/mapping.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include <qel_internal/try.hpp>

#include "files/detail/capnp_fetch.hpp"

namespace qel_package {
namespace {

// A list header can claim far more elements than memory holds (its elements
// may cost the traversal a word each, or nothing when the caller's traversal
// limit is loose), so the readers that return errors turn memory that runs out
// into an error value, never an exception out of the library.
PackageError out_of_memory() { return PackageError::io_errno(ENOMEM); }

using detail::as_text;
using detail::fetch;
using detail::fetch_text;

// List sizes are checked by `Application::write` before any list is built;
// the narrowing here only states the encoding's width.
template <typename Container>
capnp::uint list_size(const Container& records) {
  return static_cast<capnp::uint>(records.size());
}

// The loop runs to the size of the message list, not of the span, so the caller must have
// initialised the list with values.size() elements. A longer list would read past the end of the
// span.
void write_u32_list(capnp::List<std::uint32_t>::Builder output,
                    std::span<const std::uint32_t> values) {
  for (capnp::uint i = 0; i < output.size(); ++i) output.set(i, values[i]);
}

// Has no error result of its own: if the vector cannot be allocated, the exception passes to the
// calling reader, which turns it into an error value.
std::vector<std::uint32_t> read_u32_list(capnp::List<std::uint32_t>::Reader input) {
  std::vector<std::uint32_t> values;
  values.reserve(input.size());
  for (const std::uint32_t value : input) values.push_back(value);
  return values;
}

// A blob index that does not fit the 32-bit field is stored as the largest
// value, which names no blob of any encodable package, so it can never alias
// another blob's number.
std::uint32_t stored_blob_index(std::size_t blob) {
  // With a 64-bit size_t, index 7 is stored as 7, while 4294967296 is stored as 4294967295. A bare
  // cast would wrap the second one to 0, the number of the first blob.
  constexpr std::size_t LARGEST = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(blob <= LARGEST ? blob : LARGEST);
}

// The blob index comes back exactly as stored, so one that was clamped on writing reads as the
// largest 32-bit value and not as the index it had in memory.
std::vector<Segment> read_segments(capnp::List<schema::Segment>::Reader input) {
  std::vector<Segment> segments;
  segments.reserve(input.size());
  for (const auto segment : input) {
    segments.push_back(Segment{
        .address = segment.getAddress(),
        .memory_size = segment.getMemorySize(),
        .blob = segment.getBlobIndex(),
        .blob_offset = segment.getBlobOffset(),
        .file_size = segment.getFileSize(),
        .flags = segment.getFlags(),
    });
  }
  return segments;
}

std::vector<RegionSlice> read_region_slices(capnp::List<schema::RegionSlice>::Reader input) {
  std::vector<RegionSlice> slices;
  slices.reserve(input.size());
  for (const auto slice : input) {
    slices.push_back(RegionSlice{
        .tile = slice.getTile(),
        .tile_address = slice.getTileAddress(),
        .file_offset = slice.getFileOffset(),
        .size = slice.getSize(),
    });
  }
  return slices;
}

// Kept apart from read_host_slices so that read_host_call can use the same copying loop and still
// report exhausted memory as an error instead of stopping the program.
std::vector<HostSlice> host_slices_from(capnp::List<schema::HostSlice>::Reader input) {
  std::vector<HostSlice> slices;
  slices.reserve(input.size());
  for (const auto slice : input) {
    slices.push_back(HostSlice{
        .page = slice.getPage(),
        .page_offset = slice.getPageOffset(),
        .file_offset = slice.getFileOffset(),
        .size = slice.getSize(),
    });
  }
  return slices;
}

// Has no handler for exhausted memory itself. It relies on being called inside the try block of
// read_host_exchange, and a new caller would need a handler of its own.
std::expected<HostCall, PackageError> read_host_call(schema::HostCall::Reader input) {
  // The scalars are taken at once because reading them cannot fail. The pointer fields start empty
  // and are filled below, once their fetches have succeeded.
  HostCall call{
      .name = {},
      .command = input.getCommand(),
      .phases = input.getPhases(),
      .inputs = {},
      .outputs = {},
      .invocations = input.getInvocations(),
      .input_batch_ends = {},
      .output_batch_ends = {},
  };
  QEL_ASSIGN_OR_RETURN(auto name, fetch_text([&] { return input.getName(); }));
  call.name = std::move(name);

  // All four lists are fetched before any is copied, so a bad pointer in the last one is reported
  // before memory is spent on the others.
  QEL_ASSIGN_OR_RETURN(auto inputs, fetch([&] { return input.getInputs(); }));
  QEL_ASSIGN_OR_RETURN(auto outputs, fetch([&] { return input.getOutputs(); }));
  QEL_ASSIGN_OR_RETURN(auto input_batch_ends, fetch([&] { return input.getInputBatchEnds(); }));
  QEL_ASSIGN_OR_RETURN(auto output_batch_ends, fetch([&] { return input.getOutputBatchEnds(); }));

  call.inputs = host_slices_from(inputs);
  call.outputs = host_slices_from(outputs);
  call.input_batch_ends = read_u32_list(input_batch_ends);
  call.output_batch_ends = read_u32_list(output_batch_ends);
  return call;
}

}  // namespace

// The output list must have been initialised with tiles.size() elements, since its size alone
// drives the loop.
void write_tiles(capnp::List<schema::TileImage>::Builder output, std::span<const TileImage> tiles) {
  for (capnp::uint i = 0; i < output.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto element = output[i];
    element.setPhysicalTile(tile.physical_tile);
    element.setEntryPoint(tile.entry_point);
    element.setCommandAddress(tile.command_address);
    element.setDiagnosticAddress(tile.diagnostic_address);
    // A Cap'n Proto list gets its length when it is initialised and cannot grow, so the full
    // segment count has to be known here. Calling the init method again would allocate a second
    // list and leave the first as dead space in the message.
    auto segments = element.initSegments(list_size(tile.segments));
    for (capnp::uint j = 0; j < segments.size(); ++j) {
      const Segment& segment = tile.segments[j];
      auto out = segments[j];
      out.setAddress(segment.address);
      out.setMemorySize(segment.memory_size);
      out.setBlobIndex(stored_blob_index(segment.blob));
      out.setBlobOffset(segment.blob_offset);
      out.setFileSize(segment.file_size);
      out.setFlags(segment.flags);
    }
  }
}

// The try block spans the whole body, so it covers the reserve call, the growth of each tile's
// segments and the helpers called from here.
std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader input) try {
  std::vector<TileImage> tiles;
  tiles.reserve(input.size());
  for (const auto tile : input) {
    // Cap'n Proto checks a pointer only when it is followed, so this getter can fail on a
    // malformed message and has to run inside fetch. The scalar getters below read the struct's
    // data section and need no such wrapping.
    QEL_ASSIGN_OR_RETURN(auto segments, fetch([&] { return tile.getSegments(); }));
    tiles.push_back(TileImage{
        .physical_tile = tile.getPhysicalTile(),
        .entry_point = tile.getEntryPoint(),
        .command_address = tile.getCommandAddress(),
        .diagnostic_address = tile.getDiagnosticAddress(),
        .segments = read_segments(segments),
    });
  }
  return tiles;
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory());
}

void write_bindings(capnp::List<schema::Binding>::Builder output,
                    std::span<const Binding> bindings) {
  for (capnp::uint i = 0; i < output.size(); ++i) {
    const Binding& binding = bindings[i];
    auto element = output[i];
    element.setName(as_text(binding.name));
    element.setDtype(as_text(binding.dtype));
    // The list is sized from the same vector that is passed as the source, which is what
    // write_u32_list needs to stay in bounds. Keep the two arguments in step.
    write_u32_list(element.initShape(list_size(binding.shape)), binding.shape);
    auto slices = element.initSlices(list_size(binding.slices));
    for (capnp::uint j = 0; j < slices.size(); ++j) {
      const RegionSlice& slice = binding.slices[j];
      auto out = slices[j];
      out.setTile(slice.tile);
      out.setTileAddress(slice.tile_address);
      out.setFileOffset(slice.file_offset);
      out.setSize(slice.size);
    }
  }
}

// Like read_tiles, returns either all bindings or an error, never a partial list. An empty input
// gives an empty vector.
std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader input) try {
  std::vector<Binding> bindings;
  bindings.reserve(input.size());
  for (const auto binding : input) {
    QEL_ASSIGN_OR_RETURN(auto name, fetch_text([&] { return binding.getName(); }));
    QEL_ASSIGN_OR_RETURN(auto dtype, fetch_text([&] { return binding.getDtype(); }));
    QEL_ASSIGN_OR_RETURN(auto shape, fetch([&] { return binding.getShape(); }));
    QEL_ASSIGN_OR_RETURN(auto slices, fetch([&] { return binding.getSlices(); }));
    // The element is built only after all four fetches have succeeded, so a binding with a missing
    // piece is never added.
    bindings.push_back(Binding{
        .name = std::move(name),
        .dtype = std::move(dtype),
        .shape = read_u32_list(shape),
        .slices = read_region_slices(slices),
    });
  }
  return bindings;
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory());
}

// Takes the struct builder itself and allocates the page, attach order and call lists inside it,
// so it should run once for each message; a second run would leave the first lists behind as
// unused words.
void write_host_exchange(schema::HostExchange::Builder output, const HostExchange& host) {
  output.setStartupMark(host.startup_mark);
  output.setCommandPage(host.command_page);
  output.setCommandOffset(host.command_offset);
  auto pages = output.initPages(list_size(host.pages));
  for (capnp::uint i = 0; i < pages.size(); ++i) {
    pages[i].setIndex(host.pages[i].index);
    pages[i].setSize(host.pages[i].size);
  }
  write_u32_list(output.initAttachOrder(list_size(host.attach_order)), host.attach_order);
  auto calls = output.initCalls(list_size(host.calls));
  for (capnp::uint i = 0; i < calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    auto element = calls[i];
    element.setName(as_text(call.name));
    element.setCommand(call.command);
    element.setPhases(call.phases);
    element.setInvocations(call.invocations);
    write_u32_list(element.initInputBatchEnds(list_size(call.input_batch_ends)),
                   call.input_batch_ends);
    write_u32_list(element.initOutputBatchEnds(list_size(call.output_batch_ends)),
                   call.output_batch_ends);
    write_host_slices(element.initInputs(list_size(call.inputs)), call.inputs);
    write_host_slices(element.initOutputs(list_size(call.outputs)), call.outputs);
  }
}

// Expects output to hold exactly as many elements as slices, as write_host_exchange arranges by
// sizing each list from the vector it passes.
void write_host_slices(capnp::List<schema::HostSlice>::Builder output,
                       std::span<const HostSlice> slices) {
  for (capnp::uint i = 0; i < output.size(); ++i) {
    const HostSlice& slice = slices[i];
    auto element = output[i];
    element.setPage(slice.page);
    element.setPageOffset(slice.page_offset);
    element.setFileOffset(slice.file_offset);
    element.setSize(slice.size);
  }
}

// The handler at the end also serves read_host_call, which lets allocation failures through.
std::expected<HostExchange, PackageError> read_host_exchange(
    schema::HostExchange::Reader input) try {
  HostExchange host;
  host.startup_mark = input.getStartupMark();
  host.command_page = input.getCommandPage();
  host.command_offset = input.getCommandOffset();

  QEL_ASSIGN_OR_RETURN(auto pages, fetch([&] { return input.getPages(); }));
  host.pages.reserve(pages.size());
  for (const auto page : pages) {
    host.pages.push_back(HostPage{.index = page.getIndex(), .size = page.getSize()});
  }

  QEL_ASSIGN_OR_RETURN(auto attach_order, fetch([&] { return input.getAttachOrder(); }));
  host.attach_order = read_u32_list(attach_order);

  QEL_ASSIGN_OR_RETURN(auto calls, fetch([&] { return input.getCalls(); }));
  host.calls.reserve(calls.size());
  for (const auto call : calls) {
    // An error in one call gives up the whole exchange, including the pages and calls already
    // read.
    QEL_ASSIGN_OR_RETURN(auto record, read_host_call(call));
    host.calls.push_back(std::move(record));
  }
  return host;
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory());
}

// Takes a list whose pointer the caller has already followed, which leaves allocation as the only
// step that can fail.
std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader input) {
  try {
    return host_slices_from(input);
  } catch (const std::bad_alloc&) {
    // This reader cannot fail, so running out of memory stops the program,
    // as for every allocation. No formatting: it would need memory.
    std::fprintf(stderr, "qel_package: out of memory for %u host slices\n", input.size());
    std::abort();
  }
}

capnp::ReaderOptions capnp_reader_options() {
  capnp::ReaderOptions options;
  // Cap'n Proto counts this limit in words of 8 bytes, so a byte limit of 64 would allow 8 words.
  // It charges the limit each time a pointer is followed, so reading the same list twice through
  // its parent costs twice.
  options.traversalLimitInWords = MAX_PACKAGE_BYTES / sizeof(capnp::word);
  options.nestingLimit = PACKAGE_NESTING_LIMIT;
  return options;
}

}  // namespace qel_package
