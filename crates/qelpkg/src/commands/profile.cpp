// `profile FILE [--svg OUT]`: cycles per tile and step kind, with totals and shares.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_internal/try.hpp>
#include <qel_package/profile_summary.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../profile_svg.hpp"
#include "../records_json.hpp"
#include "../text_table.hpp"

namespace qelpkg {
namespace {

using qel_package::STEP_KIND_COUNT;

/// Largest profile message read (4 GiB).
constexpr std::uint64_t MAX_PROFILE_BYTES = std::uint64_t{1} << 32;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::string share(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "-";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

struct Options {
  std::string profile;
  std::string svg;
  bool json = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("FILE", options->profile, "Profile message")->required();
  command.add_option("--svg", options->svg, "Also draw the profile as an SVG file");
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    QEL_ASSIGN_OR_RETURN(auto file, read_file(options->profile, MAX_PROFILE_BYTES, context));
    auto summary = qel_package::summarize_profile(file.bytes());
    if (!summary) return std::unexpected(package_failure(options->profile, summary.error()));

    std::array<std::uint64_t, STEP_KIND_COUNT> totals{};
    std::uint64_t grand_total = 0;
    Json tiles = Json::array();
    TextTable table({0, 1, 2, 3, 4, 5});
    std::vector<std::string> header = {"tile"};
    for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k)
      header.emplace_back(qel_package::step_kind_name(k));
    header.emplace_back("total");
    table.add_row(header);
    for (const auto& tile : summary->tiles) {
      std::uint64_t tile_total = 0;
      Json cycles = Json::object();
      std::vector<std::string> row = {std::to_string(tile.physical_tile)};
      for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k) {
        totals[k] = saturating_add(totals[k], tile.cycles[k]);
        tile_total = saturating_add(tile_total, tile.cycles[k]);
        cycles[std::string(qel_package::step_kind_name(k))] = tile.cycles[k];
        row.push_back(std::to_string(tile.cycles[k]));
      }
      grand_total = saturating_add(grand_total, tile_total);
      row.push_back(std::to_string(tile_total));
      table.add_row(std::move(row));
      tiles.push_back({{"physical_tile", tile.physical_tile},
                       {"samples", tile.samples},
                       {"cycles", std::move(cycles)},
                       {"total", tile_total}});
    }
    std::vector<std::string> total_row = {"total"};
    std::vector<std::string> share_row = {"share"};
    Json kinds = Json::object();
    for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k) {
      total_row.push_back(std::to_string(totals[k]));
      share_row.push_back(share(totals[k], grand_total));
      kinds[std::string(qel_package::step_kind_name(k))] = {
          {"cycles", totals[k]},
          {"share", grand_total == 0
                        ? Json()
                        : Json(static_cast<double>(totals[k]) / static_cast<double>(grand_total))}};
    }
    total_row.push_back(std::to_string(grand_total));
    share_row.push_back(grand_total == 0 ? "-" : "100.0%");
    table.add_row(std::move(total_row));
    table.add_row(std::move(share_row));

    if (!options->svg.empty()) {
      const std::string svg = profile_svg(*summary);
      QEL_TRY(write_file(options->svg,
                         std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size())));
    }
    if (options->json) {
      print_json(context, {{"clock_frequency", summary->clock_frequency},
                           {"total_cycles", summary->total_cycles},
                           {"tiles", std::move(tiles)},
                           {"kinds", std::move(kinds)},
                           {"cycles", grand_total}});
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
