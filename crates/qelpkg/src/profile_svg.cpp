#include "profile_svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "text_table.hpp"

namespace qelpkg {
namespace {

using qel_package::STEP_KIND_COUNT;

// clang-format off
/// One colour per step kind, in `StepKind` order; distinguishable in print.
constexpr std::array<std::string_view, STEP_KIND_COUNT> KIND_COLOURS = {
    "#4e79a7", "#59a14f", "#f28e2b", "#bab0ac"};
// clang-format on

constexpr double PLOT_HEIGHT = 320;
constexpr double MARGIN = 20;
constexpr double AXIS_NAME = 34;  // room left of the cycle labels for the rotated axis name
constexpr double TOP = 70;        // room for the title and legend
constexpr double BOTTOM = 60;     // room for the tile labels and axis name
constexpr double FONT_SIZE = 12;
constexpr double TITLE_SIZE = 15;
/// Width of one character in ems, a little above a sans-serif face's widest
/// digits and lowercase letters, so that estimated text never overflows.
constexpr double CHAR_EMS = 0.62;
constexpr double SWATCH = 12;
constexpr double LEGEND_GAP = 24;  // between one legend entry's text and the next swatch
constexpr std::string_view TITLE = "Cycles per tile and step kind";
/// Widest and narrowest bar: wide enough to see, narrow enough to fit 1,000 tiles.
constexpr double MAX_BAR = 40;
constexpr double MIN_BAR = 2;
/// The plot aims at this width until bars reach their narrowest.
constexpr double TARGET_WIDTH = 900;
/// Tile labels keep at least this distance, so they never overlap.
constexpr double LABEL_SPACING = 36;

/// A tile's cycles summed without overflow (four 64-bit sums).
using Wide = WideCount;

Wide total_of(const qel_package::TileCycles& tile) {
  Wide sum = 0;
  for (const auto cycles : tile.cycles) sum += cycles;
  return sum;
}

double text_width(std::size_t characters, double font_size = FONT_SIZE) {
  return static_cast<double>(characters) * CHAR_EMS * font_size;
}

// A round step (1, 2 or 5 times a power of ten) giving about five ticks up to `max`.
double tick_step(double max) {
  const double raw = max / 5;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 5.0}) {
    if (raw <= factor * power) return factor * power;
  }
  return 10 * power;
}

}  // namespace

std::string profile_svg(const qel_package::ProfileSummary& profile) {
  const std::size_t n = std::max<std::size_t>(profile.tiles.size(), 1);
  const double step = std::clamp(TARGET_WIDTH / static_cast<double>(n), MIN_BAR, MAX_BAR);
  const double gap = step >= 8 ? step / 4 : 0;
  const double plot_width = step * static_cast<double>(n);
  double highest = 1;
  for (const auto& tile : profile.tiles) {
    highest = std::max(highest, static_cast<double>(total_of(tile)));
  }
  const double tick = tick_step(highest);
  const double top_value = std::ceil(highest / tick) * tick;
  const auto y_of = [&](double value) {
    return TOP + PLOT_HEIGHT - value / top_value * PLOT_HEIGHT;
  };
  std::vector<std::string> tick_labels;
  std::size_t widest_tick = 0;
  for (double value = 0; value <= top_value * 1.0000001; value += tick) {
    tick_labels.push_back(fmt::format("{:.0f}", value));
    widest_tick = std::max(widest_tick, tick_labels.back().size());
  }

  // The canvas holds whichever is widest: the bars, the title or the legend.
  const double left = AXIS_NAME + text_width(widest_tick) + 6;
  std::array<double, STEP_KIND_COUNT> legend_x{};
  double legend_end = left;
  for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k) {
    legend_x[k] = legend_end;
    legend_end += SWATCH + 4 + text_width(qel_package::step_kind_name(k).size()) + LEGEND_GAP;
  }
  legend_end -= LEGEND_GAP;
  // The last tile label may stand out of its bar by half its width.
  const double last_label =
      profile.tiles.empty()
          ? 0
          : text_width(std::to_string(profile.tiles.back().physical_tile).size()) / 2;
  const double width =
      std::ceil(std::max({left + plot_width + std::max(last_label - step / 2, 0.0),
                          left + text_width(TITLE.size(), TITLE_SIZE), legend_end}) +
                MARGIN);
  const double height = TOP + PLOT_HEIGHT + BOTTOM;

  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0:.0f}\" height=\"{1:.0f}\" "
      "viewBox=\"0 0 {0:.0f} {1:.0f}\" font-family=\"sans-serif\" font-size=\"{3:.0f}\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"{2:.1f}\" y=\"20\" font-size=\"{4:.0f}\">{5}</text>\n",
      width, height, left, FONT_SIZE, TITLE_SIZE, TITLE);

  // Legend: one swatch per kind, each entry as wide as its name.
  for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k) {
    svg += fmt::format(
        "<rect class=\"legend\" data-kind=\"{0}\" x=\"{1:.1f}\" y=\"34\" width=\"12\" "
        "height=\"12\" "
        "fill=\"{2}\"/><text x=\"{3:.1f}\" y=\"45\">{0}</text>\n",
        qel_package::step_kind_name(k), legend_x[k], KIND_COLOURS[k], legend_x[k] + SWATCH + 4);
  }

  // Axes, cycle ticks and names.
  svg += fmt::format(
      "<g class=\"axes\" stroke=\"black\">"
      "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\"/>"
      "<line x1=\"{0:.1f}\" y1=\"{2:.1f}\" x2=\"{3:.1f}\" y2=\"{2:.1f}\"/></g>\n",
      left, TOP, TOP + PLOT_HEIGHT, left + plot_width);
  for (std::size_t i = 0; i < tick_labels.size(); ++i) {
    svg += fmt::format(
        "<text class=\"tick\" x=\"{0:.1f}\" y=\"{1:.1f}\" text-anchor=\"end\">{2}</text>\n",
        left - 6, y_of(static_cast<double>(i) * tick) + 4, tick_labels[i]);
  }
  svg += fmt::format(
      "<text x=\"20\" y=\"{0:.1f}\" text-anchor=\"middle\" transform=\"rotate(-90 20 {0:.1f})\">"
      "cycles</text>\n"
      "<text x=\"{1:.1f}\" y=\"{2:.1f}\" text-anchor=\"middle\">physical tile</text>\n",
      TOP + PLOT_HEIGHT / 2, left + plot_width / 2, height - 12);

  // Bars: one group per tile, stacked bottom up in kind order.
  const auto label_every = static_cast<std::size_t>(std::ceil(LABEL_SPACING / step));
  for (std::size_t i = 0; i < profile.tiles.size(); ++i) {
    const auto& tile = profile.tiles[i];
    const double x = left + static_cast<double>(i) * step + gap / 2;
    svg += fmt::format("<g class=\"tile\" data-tile=\"{0}\"><title>tile {0}: {1} cycles</title>",
                       tile.physical_tile, decimal(total_of(tile)));
    double base = 0;
    for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k) {
      if (tile.cycles[k] == 0) continue;
      const auto cycles = static_cast<double>(tile.cycles[k]);
      svg += fmt::format(
          "<rect class=\"step\" data-kind=\"{}\" x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" "
          "height=\"{:.2f}\" fill=\"{}\"/>",
          qel_package::step_kind_name(k), x, y_of(base + cycles), step - gap,
          cycles / top_value * PLOT_HEIGHT, KIND_COLOURS[k]);
      base += cycles;
    }
    svg += "</g>\n";
    if (i % label_every == 0) {
      svg += fmt::format(
          "<text class=\"tile-label\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n",
          x + (step - gap) / 2, TOP + PLOT_HEIGHT + 16, tile.physical_tile);
    }
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace qelpkg
