// `info PKG [--tiles] [--blobs]`: what a package holds, in one aligned
// table; per tile its segments, and per blob how it is stored.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <set>

#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>
#include <qel_text/escape.hpp>

#include "../commands.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"
#include "../text_table.hpp"

namespace qelpkg {
namespace {

using qel_package::Application;

// Running sums over blobs; info_json keeps one for each codec and one for all blobs together.
struct CodecTotals {
  std::uint64_t count = 0;
  std::uint64_t content_bytes = 0;
  std::uint64_t stored_bytes = 0;
};

// A tile's image spans its lowest segment address to its highest segment end.
std::uint64_t image_bytes(const qel_package::TileImage& tile) {
  // Without this return the start values would be subtracted as they are, and 0 - UINT64_MAX wraps
  // to 1 byte.
  if (tile.segments.empty()) return 0;
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (const auto& segment : tile.segments) {
    low = std::min<std::uint64_t>(low, segment.address);
    // Widened to 64 bits before the addition, so a segment that ends past the 32-bit space does
    // not wrap: address 0xfffffff0 with size 0x20 ends at 0x100000010.
    high = std::max<std::uint64_t>(high, std::uint64_t{segment.address} + segment.memory_size);
  }
  // Gaps between segments count and overlaps count once: 0x10 bytes at 0x100 and 0x20 bytes at
  // 0x200 span 0x220 - 0x100 = 0x120 bytes.
  return high - low;
}

// The lowest segment address of a tile, 0 without segments.
std::uint32_t image_base(const qel_package::TileImage& tile) {
  std::uint32_t low = UINT32_MAX;
  for (const auto& segment : tile.segments) low = std::min(low, segment.address);
  // The empty case is decided here, since low would still hold its start value UINT32_MAX.
  return tile.segments.empty() ? 0 : low;
}

// Returns an empty string for an index beyond the blob list, which can occur in records that are
// not consistent; a real digest is never empty, so callers can tell the two apart.
std::string blob_digest(const Application& app, std::size_t blob) {
  return blob < app.blobs.size() ? qel_package::hex_digest(app.blobs[blob].digest) : std::string();
}

// One object per tile, in the order of the records, with its segments nested inside. tiles_text
// reads the same keys back with fixed integer types, so a renamed key or a changed type must be
// changed there too.
Json tile_images_json(const Application& app) {
  Json tiles = Json::array();
  for (const auto& tile : app.tiles) {
    Json segments = Json::array();
    for (const auto& segment : tile.segments) {
      // An empty digest becomes null below, while "blob" keeps the raw index so that the text form
      // can still say which blob is missing.
      const std::string digest = blob_digest(app, segment.blob);
      segments.push_back({{"address", segment.address},
                          {"memory_size", segment.memory_size},
                          {"file_size", segment.file_size},
                          {"flags", segment.flags},
                          {"blob", segment.blob},
                          {"blob_digest", digest.empty() ? Json() : Json(digest)},
                          {"blob_offset", segment.blob_offset}});
    }
    tiles.push_back({{"physical_tile", tile.physical_tile},
                     {"image_base", image_base(tile)},
                     {"image_bytes", image_bytes(tile)},
                     {"entry_point", tile.entry_point},
                     {"command_address", tile.command_address},
                     {"diagnostic_address", tile.diagnostic_address},
                     {"segments", std::move(segments)}});
  }
  return tiles;
}

// Works in two passes: the first turns the segment-to-blob references round into a list of tiles
// per blob, the second joins each blob's record with its envelope entry. The two blob lists are
// matched by index, so they must be in the same order.
Json blob_list_json(const Application& app, const qel_package::PackageEnvelope& envelope) {
  // A set, so a tile with several segments in one blob is listed once, and the tile numbers come
  // out in ascending order.
  std::vector<std::set<std::uint32_t>> users(app.blobs.size());
  for (const auto& tile : app.tiles) {
    for (const auto& segment : tile.segments) {
      // Skips a segment whose blob index is out of range, which would otherwise write past the end
      // of users.
      if (segment.blob < users.size()) users[segment.blob].insert(tile.physical_tile);
    }
  }
  Json blobs = Json::array();
  // Stops at the shorter of the two lists, so neither is read out of bounds if their lengths
  // differ.
  for (std::size_t i = 0; i < app.blobs.size() && i < envelope.blobs.size(); ++i) {
    const auto& stored = envelope.blobs[i];
    // The ratio is stored size over content size, so smaller means better compressed: 250 stored
    // bytes for 1000 of content give 0.25. An empty blob has null there, which avoids a division
    // by zero.
    blobs.push_back({{"digest", qel_package::hex_digest(app.blobs[i].digest)},
                     {"codec", qel_package::blob_codec_name(stored.codec)},
                     {"stored_bytes", stored.stored_size},
                     {"content_bytes", stored.size},
                     {"ratio", stored.size == 0 ? Json()
                                                : Json(static_cast<double>(stored.stored_size) /
                                                       static_cast<double>(stored.size))},
                     {"tiles", std::vector<std::uint32_t>(users[i].begin(), users[i].end())}});
  }
  return blobs;
}

// Flattens the three binding lists into one, inputs first, then outputs, then weights. The kind on
// each entry is what still tells them apart.
Json binding_regions_json(const Application& app) {
  Json list = Json::array();
  // Holds pointers so that the binding vectors are not copied; they stay owned by app.
  const std::pair<const char*, const std::vector<qel_package::Binding>*> sides[] = {
      {"input", &app.inputs}, {"output", &app.outputs}, {"weight", &app.weights}};
  for (const auto& [kind, bindings] : sides) {
    for (const auto& binding : *bindings) {
      Json slices = Json::array();
      for (const auto& slice : binding.slices) {
        slices.push_back({{"tile", slice.tile},
                          {"tile_address", slice.tile_address},
                          {"file_offset", slice.file_offset},
                          {"size", slice.size}});
      }
      list.push_back({{"kind", kind},
                      {"name", binding.name},
                      {"dtype", binding.dtype},
                      {"shape", binding.shape},
                      {"slices", std::move(slices)}});
    }
  }
  return list;
}

// Gathers what both output forms show into one document. The text functions below read only this
// document and never the records, so a value added to the text must first be added here, and the
// key names and number types used there must match these.
Json info_json(const Application& app, const qel_package::PackageEnvelope& envelope) {
  CodecTotals totals;
  CodecTotals raw;
  CodecTotals zstd;
  for (std::size_t i = 0; i < envelope.blobs.size(); ++i) {
    const auto& blob = envelope.blobs[i];
    // Only ZSTD is tested for, so a blob with another codec value is summed under raw.
    CodecTotals& codec = blob.codec == qel_package::schema::BlobCodec::ZSTD ? zstd : raw;
    // Adds the blob to the overall sum and to its codec's sum in one go, so raw and zstd always
    // add up to the totals.
    for (CodecTotals* sum : {&totals, &codec}) {
      ++sum->count;
      sum->content_bytes += blob.size;
      sum->stored_bytes += blob.stored_size;
    }
  }
  const auto codec_json = [](const CodecTotals& t) {
    return Json{
        {"count", t.count}, {"content_bytes", t.content_bytes}, {"stored_bytes", t.stored_bytes}};
  };
  std::vector<std::uint32_t> tile_numbers;
  std::uint64_t image_total = 0;
  for (const auto& tile : app.tiles) {
    tile_numbers.push_back(tile.physical_tile);
    // Sums address spans, gaps and zero tails included, so this can be far more than the content
    // bytes of the blobs. Tiles that share a blob each count in full.
    image_total += image_bytes(tile);
  }
  std::uint64_t input_slices = 0;
  std::uint64_t output_slices = 0;
  // Counts slices over all calls; the number of calls itself is reported separately.
  for (const auto& call : app.host_exchange.calls) {
    input_slices += call.inputs.size();
    output_slices += call.outputs.size();
  }
  Json entry_names = Json::array();
  for (const auto& entry : app.entry_points) entry_names.push_back(entry.name);
  // The digest stored in the envelope, not one computed from the records; null if the envelope has
  // none.
  const Json digest = envelope.digest ? Json(qel_package::hex_digest(*envelope.digest)) : Json();
  // In the nested braces, a list made up only of pairs that start with a string becomes a JSON
  // object, and other lists become arrays. An entry that is not such a pair would silently turn
  // its object into an array.
  return {
      {"format", 1},
      {"producer", envelope.producer},
      {"format_version", envelope.format_version},
      {"compiler_version", app.compiler_version},
      {"digest", digest},
      {"blobs",
       {{"count", totals.count},
        {"content_bytes", totals.content_bytes},
        {"stored_bytes", totals.stored_bytes},
        {"ratio", totals.content_bytes == 0 ? Json()
                                            : Json(static_cast<double>(totals.stored_bytes) /
                                                   static_cast<double>(totals.content_bytes))},
        {"by_codec", {{"raw", codec_json(raw)}, {"zstd", codec_json(zstd)}}}}},
      {"tiles",
       {{"count", app.tiles.size()},
        {"physical_tiles", tile_numbers},
        {"image_bytes", image_total}}},
      {"bindings",
       {{"inputs", app.inputs.size()},
        {"outputs", app.outputs.size()},
        {"weights", app.weights.size()}}},
      {"host_exchange",
       {{"pages", app.host_exchange.pages.size()},
        {"calls", app.host_exchange.calls.size()},
        {"input_slices", input_slices},
        {"output_slices", output_slices},
        {"attach_order", app.host_exchange.attach_order.size()}}},
      {"entry_points", {{"count", app.entry_points.size()}, {"names", entry_names}}},
      {"device_config_writes", app.device_config_writes.size()},
      {"binding_regions", binding_regions_json(app)},
      {"tile_images", tile_images_json(app)},
      {"blob_list", blob_list_json(app, envelope)},
  };
}

// Most entry point names the human form lists before it counts the rest.
constexpr std::size_t LISTED_NAMES = 8;
// Most regions of one binding the human form lists before it counts the rest.
constexpr std::size_t LISTED_SLICES = 4;

// "f32 [2, 3], 1 region: tile 3 0x400+24": element type, shape and where it lies.
std::string binding_line(const Json& binding) {
  // Stays empty for a binding without dimensions, which then shows as "[]".
  std::string shape;
  for (const auto& extent : binding["shape"]) {
    shape += (shape.empty() ? "" : ", ") + std::to_string(extent.get<std::uint64_t>());
  }
  const auto& slices = binding["slices"];
  // The element type is text from the package, so control characters are escaped before they can
  // reach the terminal.
  std::string line =
      fmt::format("{} [{}], {}", qel_text::escape_control(binding["dtype"].get<std::string>()),
                  shape, plural(slices.size(), "region", "regions"));
  for (std::size_t i = 0; i < slices.size() && i < LISTED_SLICES; ++i) {
    // The first region follows a colon and the later ones a comma; without regions the line ends
    // after "0 regions". Each shows its address in hex and its size in decimal, so 0x400+24 covers
    // 24 bytes from 0x400.
    line += fmt::format(
        "{}tile {} {:#x}+{}", i == 0 ? ": " : ", ", slices[i]["tile"].get<std::uint32_t>(),
        slices[i]["tile_address"].get<std::uint64_t>(), slices[i]["size"].get<std::uint64_t>());
  }
  // With 6 regions the loop above lists 4 and this adds " and 2 more".
  if (slices.size() > LISTED_SLICES) {
    line += fmt::format(" and {} more", slices.size() - LISTED_SLICES);
  }
  return line;
}

// Segment flags as a program header lists them: r, w and x, and any other bits in hex.
std::string flags_text(std::uint32_t flags) {
  // Bit 4 is r, 2 is w and 1 is x, so flags 5 give "r-x".
  std::string text = {flags & 4 ? 'r' : '-', flags & 2 ? 'w' : '-', flags & 1 ? 'x' : '-'};
  // Bits above the low three are kept visible, not dropped: 0x15 gives "r-x+0x10".
  if ((flags & ~7u) != 0) text += fmt::format("+{:#x}", flags & ~7u);
  return text;
}

/// Hex digits of a digest shown where a table has no room for all 64.
constexpr std::size_t DIGEST_PREFIX = 16;

// Renders the tile_images part of the document, one heading line per tile and below it a table of
// that tile's segments. Each tile gets its own table, so column widths are worked out per tile.
std::string tiles_text(const Json& info) {
  std::string out;
  for (const auto& tile : info["tile_images"]) {
    out += fmt::format(
        "tile {}: image {:#010x}, {} bytes; entry {:#x}, command {:#x}, diagnostic {:#x}\n",
        tile["physical_tile"].get<std::uint32_t>(), tile["image_base"].get<std::uint32_t>(),
        tile["image_bytes"].get<std::uint64_t>(), tile["entry_point"].get<std::uint32_t>(),
        tile["command_address"].get<std::uint32_t>(),
        tile["diagnostic_address"].get<std::uint32_t>());
    // Says so in words and moves on, since a table here would have a header and no rows.
    if (tile["segments"].empty()) {
      out += "  no segments\n";
      continue;
    }
    TextTable table({2, 3});
    table.add_row({"", "address", "memory", "file", "flags", "blob", "offset"});
    for (const auto& segment : tile["segments"]) {
      // Null marks a segment whose blob index is out of range; its row shows the index in place of
      // the digest prefix.
      const auto& digest = segment["blob_digest"];
      table.add_row({"", fmt::format("{:#010x}", segment["address"].get<std::uint32_t>()),
                     fmt::format("{:#x}", segment["memory_size"].get<std::uint32_t>()),
                     fmt::format("{:#x}", segment["file_size"].get<std::uint32_t>()),
                     flags_text(segment["flags"].get<std::uint32_t>()),
                     digest.is_null()
                         ? fmt::format("missing blob {}", segment["blob"].get<std::uint64_t>())
                         : digest.get<std::string>().substr(0, DIGEST_PREFIX),
                     fmt::format("{:#x}", segment["blob_offset"].get<std::uint64_t>())});
    }
    out += table.render();
  }
  return out;
}

// One table for all blobs, from the blob_list part of the document. Digests are cut to
// DIGEST_PREFIX digits, so two blobs could in principle look alike here; the JSON form has them in
// full.
std::string blobs_text(const Json& info) {
  TextTable table({2, 3, 4});
  table.add_row({"digest", "codec", "stored", "content", "ratio", "tiles"});
  for (const auto& blob : info["blob_list"]) {
    std::vector<std::uint32_t> tiles = blob["tiles"];
    // A null ratio, from an empty blob, shows as "-", and a blob that no segment refers to shows
    // "none" for its tiles.
    table.add_row({blob["digest"].get<std::string>().substr(0, DIGEST_PREFIX),
                   blob["codec"].get<std::string>(),
                   std::to_string(blob["stored_bytes"].get<std::uint64_t>()),
                   std::to_string(blob["content_bytes"].get<std::uint64_t>()),
                   blob["ratio"].is_null() ? std::string("-")
                                           : fmt::format("{:.3f}", blob["ratio"].get<double>()),
                   tiles.empty() ? std::string("none") : number_ranges(tiles)});
  }
  return table.render();
}

// Builds the summary as a table of label and value, with labels indented by two spaces for lines
// that detail the one above. Strings that come from the package, such as the producer and the
// names, go through escape_control first.
std::string info_text(const Json& info) {
  const auto& blobs = info["blobs"];
  const auto codec_line = [](const Json& codec) {
    return fmt::format("{}, {} content bytes, {} stored", plural(codec["count"], "blob", "blobs"),
                       codec["content_bytes"].get<std::uint64_t>(),
                       codec["stored_bytes"].get<std::uint64_t>());
  };
  std::vector<std::uint32_t> tiles = info["tiles"]["physical_tiles"];
  // Collects the part after the entry point count, separators included, so it stays empty without
  // entry points and the line then reads just "0".
  std::string names;
  const auto& entry_names = info["entry_points"]["names"];
  for (std::size_t i = 0; i < entry_names.size() && i < LISTED_NAMES; ++i) {
    names += (i == 0 ? ": " : ", ") + qel_text::escape_control(entry_names[i].get<std::string>());
  }
  // Ten entry points list eight names and then " and 2 more"; the count in front is still the full
  // ten.
  if (entry_names.size() > LISTED_NAMES) {
    names += fmt::format(" and {} more", entry_names.size() - LISTED_NAMES);
  }
  const auto& host = info["host_exchange"];
  TextTable table;
  table.add_row({"producer", qel_text::escape_control(info["producer"].get<std::string>())});
  table.add_row({"format version", std::to_string(info["format_version"].get<std::uint32_t>())});
  table.add_row(
      {"compiler version", qel_text::escape_control(info["compiler_version"].get<std::string>())});
  // A package without a stored digest is stated as such, and none is computed in its place.
  table.add_row(
      {"digest", info["digest"].is_null() ? "none stored" : info["digest"].get<std::string>()});
  table.add_row({"blobs", fmt::format("{}, {} content bytes, {} stored, ratio {}",
                                      blobs["count"].get<std::uint64_t>(),
                                      blobs["content_bytes"].get<std::uint64_t>(),
                                      blobs["stored_bytes"].get<std::uint64_t>(),
                                      blobs["ratio"].is_null()
                                          ? std::string("-")
                                          : fmt::format("{:.3f}", blobs["ratio"].get<double>()))});
  table.add_row({"  raw", codec_line(blobs["by_codec"]["raw"])});
  table.add_row({"  zstd", codec_line(blobs["by_codec"]["zstd"])});
  // The colon goes with the ranges, so an application without tiles shows a plain 0.
  table.add_row({"tiles", fmt::format("{}{}", tiles.size(),
                                      tiles.empty() ? "" : ": " + number_ranges(tiles))});
  table.add_row(
      {"  image bytes", std::to_string(info["tiles"]["image_bytes"].get<std::uint64_t>())});
  const auto& bindings = info["bindings"];
  table.add_row(
      {"bindings", fmt::format("{}, {}, {}", plural(bindings["inputs"], "input", "inputs"),
                               plural(bindings["outputs"], "output", "outputs"),
                               plural(bindings["weights"], "weight", "weights"))});
  // One indented line per binding, labelled with its kind, because an input and an output may
  // carry the same name.
  for (const auto& binding : info["binding_regions"]) {
    table.add_row({fmt::format("  {} {}", binding["kind"].get<std::string>(),
                               qel_text::escape_control(binding["name"].get<std::string>())),
                   binding_line(binding)});
  }
  table.add_row({"host exchange",
                 fmt::format("{}, {}, attach order of {}", plural(host["pages"], "page", "pages"),
                             plural(host["calls"], "call", "calls"),
                             host["attach_order"].get<std::uint64_t>())});
  table.add_row({"  slices", fmt::format("{} in, {} out", host["input_slices"].get<std::uint64_t>(),
                                         host["output_slices"].get<std::uint64_t>())});
  table.add_row({"entry points",
                 fmt::format("{}{}", info["entry_points"]["count"].get<std::uint64_t>(), names)});
  table.add_row(
      {"config writes", std::to_string(info["device_config_writes"].get<std::uint64_t>())});
  return table.render();
}

struct Options {
  std::string package;
  bool tiles = false;
  bool blobs = false;
  bool json = false;
  bool verify = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  // Shared with the returned action, which reads the parsed values after declare has ended.
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file")->required();
  command.add_flag("--tiles", options->tiles,
                   "Per tile its image and a table of its segments, instead of the summary");
  command.add_flag("--blobs", options->blobs,
                   "One line per blob: digest, codec, stored and content bytes, ratio, tiles");
  command.add_flag("--json", options->json, "Print one JSON document instead of the table");
  command.add_flag("--verify", options->verify,
                   "Also check every blob's content against its digest (as verify does)");
  return [options, &context]() -> Outcome {
    // The records alone: no blob byte is read unless told to verify.
    const qel_package::ViewOptions view_options{.read = inspection_options(),
                                                .verify_on_demand = !options->verify};
    // Returns the failure from the action at once, so nothing is printed for a package that cannot
    // be opened.
    QEL_ASSIGN_OR_RETURN(auto package, view_package(options->package, view_options, context));
    // Needs the opened package, so it must follow view_package. The envelope supplies the codecs,
    // stored sizes, producer and stored digest, which info_json joins with the records.
    QEL_ASSIGN_OR_RETURN(auto envelope, load_envelope(options->package, package));
    const Json info = info_json(package.view.records(), envelope);
    // Tested first, so --json prints the full document whether or not --tiles or --blobs is given;
    // the document holds both lists in any case.
    if (options->json) {
      print_json(context, info);
    } else if (options->tiles || options->blobs) {
      // With both flags the tiles come first and the blobs follow, and the summary is left out.
      if (options->tiles) context.out << tiles_text(info);
      if (options->blobs) context.out << blobs_text(info);
    } else {
      context.out << info_text(info);
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec INFO_COMMAND{"info", "Show what a package holds", declare};

}  // namespace qelpkg
