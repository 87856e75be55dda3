// `profile FILE [--svg OUT] [--trace OUT.json]`: cycles per tile and step kind,
// with totals and shares; the drawing, and the samples as a trace-event timeline.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>
#include <variant>

#include <qel_internal/try.hpp>
#include <qel_package/profile.hpp>
#include <qel_package/profile_summary.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../profile_svg.hpp"
#include "../profile_trace.hpp"
#include "../records_json.hpp"
#include "../text_table.hpp"

namespace qelpkg {
namespace {

using qel_package::STEP_KIND_COUNT;
/// Sums over samples, kinds and tiles: four kinds of 64-bit sums over up to
/// 2^32 tiles cannot overflow it.
using Wide = WideCount;

/// Largest profile message read (4 GiB).
constexpr std::uint64_t MAX_PROFILE_BYTES = std::uint64_t{1} << 32;

// An integer while it fits 64 bits, the nearest double beyond.
Json wide_json(Wide value) {
  // UINT64_MAX itself still goes out as an integer; from 2^64 on, the low digits may be lost to
  // rounding.
  if (value <= UINT64_MAX) return static_cast<std::uint64_t>(value);
  return static_cast<double>(value);
}

// The operands are converted before dividing, because an integer division would give 0 for any
// part smaller than the whole. A whole of zero must be ruled out by the caller.
double ratio(Wide part, Wide whole) {
  return static_cast<double>(static_cast<long double>(part) / static_cast<long double>(whole));
}

// 1 of 8 cycles prints as 12.5%, and a profile without cycles prints a dash instead of dividing by
// zero. Each share is rounded alone, so three equal parts show 33.3% each and need not add up to
// 100.0%.
std::string share(Wide part, Wide whole) {
  if (whole == 0) return "-";
  return fmt::format("{:.1f}%", 100.0 * ratio(part, whole));
}

// A profile's own words: what is wrong with the message, not with a package.
Failure profile_failure(const std::string& path, const qel_package::PackageError& error) {
  // get_if gives null unless the error holds that alternative, so at most one of these branches
  // applies. Kinds not listed here fall through to the general package wording.
  if (const auto* invalid = std::get_if<qel_package::PackageError::Invalid>(&error.kind())) {
    return file_failure(path, "invalid profile: " + invalid->text);
  }
  if (const auto* capnp = std::get_if<qel_package::PackageError::Capnp>(&error.kind())) {
    return file_failure(path, "not a profile message: " + capnp->error.message());
  }
  if (const auto* kind = std::get_if<qel_package::PackageError::SchemaEnum>(&error.kind())) {
    return file_failure(path, "invalid profile: unknown step kind: " + kind->error.message());
  }
  return package_failure(path, error);
}

// An empty svg or trace path means that output was not asked for.
struct Options {
  std::string profile;
  std::string svg;
  std::string trace;
  bool json = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  // Shared with the returned action, which runs after this function's locals are gone.
  auto options = std::make_shared<Options>();
  command.add_option("FILE", options->profile, "Profile message")->required();
  command.add_option("--svg", options->svg, "Also draw the profile as an SVG file");
  command.add_option("--trace", options->trace,
                     "Also write the samples as a trace-event JSON file, one track per tile, "
                     "for a timeline viewer");
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    // The trace destination is checked before the profile is read, so a refused path ends the
    // command before any work or output.
    if (!options->trace.empty()) {
      if (is_standard_stream(options->trace)) {
        return usage("--trace needs a file: the standard output carries the profile's report");
      }
      QEL_TRY(check_output(options->trace));
      QEL_TRY(check_not_input(options->profile, options->trace, "input profile"));
    }
    // file has to stay alive past the summary: the trace step parses the same bytes a second time.
    QEL_ASSIGN_OR_RETURN(auto file, read_file(options->profile, MAX_PROFILE_BYTES, context));
    auto summary = qel_package::summarize_profile(file.bytes());
    if (!summary) return std::unexpected(profile_failure(options->profile, summary.error()));

    // The braces start the sums at zero; the loop below only adds to them.
    std::array<Wide, STEP_KIND_COUNT> totals{};
    Wide grand_total = 0;
    std::vector<std::uint32_t> beyond_run;  // tiles whose samples add up past the run
    Json tiles = Json::array();
    // This list is written out, while the row width follows STEP_KIND_COUNT: with four kinds a row
    // has 1 + 4 + 1 = 6 cells, numbered 0 to 5. A change in the number of kinds has to be carried
    // over here.
    TextTable table({0, 1, 2, 3, 4, 5});
    std::vector<std::string> header = {"tile"};
    for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k)
      header.emplace_back(qel_package::step_kind_name(k));
    header.emplace_back("total");
    table.add_row(header);
    for (const auto& tile : summary->tiles) {
      Wide tile_total = 0;
      Json cycles = Json::object();
      std::vector<std::string> row = {std::to_string(tile.physical_tile)};
      // One index k picks the cell, the running total and the JSON key, which keeps each row in
      // the order of the header built above.
      for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k) {
        totals[k] += tile.cycles[k];
        tile_total += tile.cycles[k];
        cycles[std::string(qel_package::step_kind_name(k))] = tile.cycles[k];
        row.push_back(std::to_string(tile.cycles[k]));
      }
      // A tile that exactly fills the run is not listed. In a run of 100 cycles, kinds of 60 and
      // 50 add up to 110 and put the tile on the list; the wide sum cannot wrap and hide that.
      if (tile_total > summary->total_cycles) beyond_run.push_back(tile.physical_tile);
      grand_total += tile_total;
      row.push_back(decimal(tile_total));
      table.add_row(std::move(row));
      tiles.push_back({{"physical_tile", tile.physical_tile},
                       {"samples", tile.samples},
                       {"cycles", std::move(cycles)},
                       {"total", wide_json(tile_total)}});
    }
    std::vector<std::string> total_row = {"total"};
    std::vector<std::string> share_row = {"share"};
    Json kinds = Json::object();
    for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k) {
      total_row.push_back(decimal(totals[k]));
      share_row.push_back(share(totals[k], grand_total));
      // The JSON share is a fraction where the table shows a percentage: 25 of 200 cycles is 0.125
      // here and 12.5% there. Without any cycles it is null, matching the table's dash.
      kinds[std::string(qel_package::step_kind_name(k))] = {
          {"cycles", wide_json(totals[k])},
          {"share", grand_total == 0 ? Json() : Json(ratio(totals[k], grand_total))}};
    }
    total_row.push_back(decimal(grand_total));
    share_row.push_back(grand_total == 0 ? "-" : "100.0%");
    table.add_row(std::move(total_row));
    table.add_row(std::move(share_row));

    if (!options->svg.empty()) {
      // The string is named because the span below only points into it and needs it alive until
      // the write returns. A failed write ends the command before the report is printed.
      const std::string svg = profile_svg(*summary);
      QEL_TRY(write_file(options->svg,
                         std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size())));
    }
    if (!options->trace.empty()) {
      // The summary holds sums per tile, while the timeline needs the samples, so the full profile
      // is parsed only when a trace is requested.
      auto profile = qel_package::read_profile(file.bytes());
      if (!profile) return std::unexpected(profile_failure(options->profile, profile.error()));
      const std::string trace = profile_trace_json(*profile);
      QEL_TRY(
          write_file(options->trace,
                     std::span(reinterpret_cast<const std::uint8_t*>(trace.data()), trace.size())));
    }
    if (!beyond_run.empty()) {
      // Sorted so that the ranges in the warning do not depend on the order of tiles in the
      // summary. The warning goes to the error stream, leaving the table or JSON on the output
      // intact.
      std::sort(beyond_run.begin(), beyond_run.end());
      // Samples of one tile that overlap: the report stands, but says so.
      context.err << fmt::format(
          "qelpkg: warning: {}: the samples of {} {} add up to more than the run's {} cycles\n",
          options->profile, beyond_run.size() == 1 ? "tile" : "tiles", number_ranges(beyond_run),
          summary->total_cycles);
    }
    if (options->json) {
      // "cycles" sums over tiles and "total_cycles" is the length of the run, so the first may be
      // larger: two tiles busy for 80 cycles each in a run of 100 give 160 and 100.
      print_json(context, {{"format", 1},
                           {"clock_frequency", summary->clock_frequency},
                           {"total_cycles", summary->total_cycles},
                           {"tiles", std::move(tiles)},
                           {"kinds", std::move(kinds)},
                           {"cycles", wide_json(grand_total)}});
    } else {
      context.out << fmt::format("clock {} Hz, run of {} cycles, {} tiles\n",
                                 summary->clock_frequency, summary->total_cycles,
                                 summary->tiles.size());
      context.out << table.render();
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec PROFILE_COMMAND{"profile", "Show a cycle profile per tile and step kind",
                                  declare};

}  // namespace qelpkg
