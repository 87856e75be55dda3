// `info PKG`: what a package holds, in one aligned table.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>

#include "../commands.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"
#include "../text_table.hpp"

namespace qelpkg {
namespace {

using qel_package::Application;

struct CodecTotals {
  std::uint64_t count = 0;
  std::uint64_t content_bytes = 0;
  std::uint64_t stored_bytes = 0;
};

// A tile's image spans its lowest segment address to its highest segment end.
std::uint64_t image_bytes(const qel_package::TileImage& tile) {
  if (tile.segments.empty()) return 0;
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (const auto& segment : tile.segments) {
    low = std::min<std::uint64_t>(low, segment.address);
    high = std::max<std::uint64_t>(high, std::uint64_t{segment.address} + segment.memory_size);
  }
  return high - low;
}

Json info_json(const Application& app, const qel_package::PackageEnvelope& envelope) {
  CodecTotals totals;
  CodecTotals raw;
  CodecTotals zstd;
  for (std::size_t i = 0; i < envelope.blobs.size(); ++i) {
    const auto& blob = envelope.blobs[i];
    CodecTotals& codec = blob.codec == qel_package::schema::BlobCodec::ZSTD ? zstd : raw;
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
    image_total += image_bytes(tile);
  }
  std::uint64_t input_slices = 0;
  std::uint64_t output_slices = 0;
  for (const auto& call : app.host_exchange.calls) {
    input_slices += call.inputs.size();
    output_slices += call.outputs.size();
  }
  Json entry_names = Json::array();
  for (const auto& entry : app.entry_points) entry_names.push_back(entry.name);
  const Json digest = envelope.digest ? Json(qel_package::hex_digest(*envelope.digest)) : Json();
  return {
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
  };
}

// Most entry point names the human form lists before it counts the rest.
constexpr std::size_t LISTED_NAMES = 8;

std::string info_text(const Json& info) {
  const auto& blobs = info["blobs"];
  const auto codec_line = [](const Json& codec) {
    return fmt::format("{}, {} content bytes, {} stored", plural(codec["count"], "blob", "blobs"),
                       codec["content_bytes"].get<std::uint64_t>(),
                       codec["stored_bytes"].get<std::uint64_t>());
  };
  std::vector<std::uint32_t> tiles = info["tiles"]["physical_tiles"];
  std::string names;
  const auto& entry_names = info["entry_points"]["names"];
  for (std::size_t i = 0; i < entry_names.size() && i < LISTED_NAMES; ++i) {
    names += (i == 0 ? ": " : ", ") + entry_names[i].get<std::string>();
  }
  if (entry_names.size() > LISTED_NAMES) {
    names += fmt::format(" and {} more", entry_names.size() - LISTED_NAMES);
  }
  const auto& host = info["host_exchange"];
  TextTable table;
  table.add_row({"producer", info["producer"]});
  table.add_row({"format version", std::to_string(info["format_version"].get<std::uint32_t>())});
  table.add_row({"compiler version", info["compiler_version"]});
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
  table.add_row({"tiles", fmt::format("{}{}", tiles.size(),
                                      tiles.empty() ? "" : ": " + number_ranges(tiles))});
  table.add_row(
      {"  image bytes", std::to_string(info["tiles"]["image_bytes"].get<std::uint64_t>())});
  const auto& bindings = info["bindings"];
  table.add_row(
      {"bindings", fmt::format("{}, {}, {}", plural(bindings["inputs"], "input", "inputs"),
                               plural(bindings["outputs"], "output", "outputs"),
                               plural(bindings["weights"], "weight", "weights"))});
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
  bool json = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file")->required();
  command.add_flag("--json", options->json, "Print one JSON document instead of the table");
  return [options, &context]() -> Outcome {
    QEL_ASSIGN_OR_RETURN(auto package,
                         load_package(options->package, inspection_options(), context));
    QEL_ASSIGN_OR_RETURN(auto envelope, load_envelope(options->package, package));
    const Json info = info_json(package.app, envelope);
    if (options->json) {
      print_json(context, info);
    } else {
      context.out << info_text(info);
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec INFO_COMMAND{"info", "Show what a package holds", declare};

}  // namespace qelpkg
