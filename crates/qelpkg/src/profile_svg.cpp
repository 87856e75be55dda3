#include "profile_svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace qelpkg {
namespace {

using qel_package::STEP_KIND_COUNT;

// clang-format off
/// One colour per step kind, in `StepKind` order; distinguishable in print.
constexpr std::array<std::string_view, STEP_KIND_COUNT> KIND_COLOURS = {
    "#4e79a7", "#59a14f", "#f28e2b", "#bab0ac"};
// clang-format on

constexpr double PLOT_HEIGHT = 320;
constexpr double LEFT = 90;  // room for the cycle labels
constexpr double RIGHT = 20;
constexpr double TOP = 70;     // room for the title and legend
constexpr double BOTTOM = 60;  // room for the tile labels and axis name
/// Widest and narrowest bar: wide enough to see, narrow enough to fit 1,000 tiles.
constexpr double MAX_BAR = 40;
constexpr double MIN_BAR = 2;
/// The plot aims at this width until bars reach their narrowest.
constexpr double TARGET_WIDTH = 900;
/// Tile labels keep at least this distance, so they never overlap.
constexpr double LABEL_SPACING = 36;

std::uint64_t total_of(const qel_package::TileCycles& tile) {
  std::uint64_t sum = 0;
  for (const auto cycles : tile.cycles)
    sum = __builtin_add_overflow(sum, cycles, &sum) ? UINT64_MAX : sum;
  return sum;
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
  const double width = LEFT + plot_width + RIGHT;
  const double height = TOP + PLOT_HEIGHT + BOTTOM;
  std::uint64_t highest = 1;
  for (const auto& tile : profile.tiles) highest = std::max(highest, total_of(tile));
  const double tick = tick_step(static_cast<double>(highest));
  const double top_value = std::ceil(static_cast<double>(highest) / tick) * tick;
  const auto y_of = [&](double value) {
    return TOP + PLOT_HEIGHT - value / top_value * PLOT_HEIGHT;
  };

  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0:.0f}\" height=\"{1:.0f}\" "
      "viewBox=\"0 0 {0:.0f} {1:.0f}\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"{2:.1f}\" y=\"20\" font-size=\"15\">Cycles per tile and step kind</text>\n",
      width, height, LEFT);

  // Legend: one swatch per kind.
  for (std::size_t k = 0; k < STEP_KIND_COUNT; ++k) {
    const double x = LEFT + static_cast<double>(k) * 140;
    svg += fmt::format(
        "<rect class=\"legend\" data-kind=\"{0}\" x=\"{1:.1f}\" y=\"34\" width=\"12\" "
        "height=\"12\" "
        "fill=\"{2}\"/><text x=\"{3:.1f}\" y=\"45\">{0}</text>\n",
        qel_package::step_kind_name(k), x, KIND_COLOURS[k], x + 16);
  }

  // Axes, cycle ticks and names.
  svg += fmt::format(
      "<g class=\"axes\" stroke=\"black\">"
      "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\"/>"
      "<line x1=\"{0:.1f}\" y1=\"{2:.1f}\" x2=\"{3:.1f}\" y2=\"{2:.1f}\"/></g>\n",
      LEFT, TOP, TOP + PLOT_HEIGHT, LEFT + plot_width);
  for (double value = 0; value <= top_value * 1.0000001; value += tick) {
    svg += fmt::format(
        "<text class=\"tick\" x=\"{0:.1f}\" y=\"{1:.1f}\" text-anchor=\"end\">{2:.0f}</text>\n",
        LEFT - 6, y_of(value) + 4, value);
  }
  svg += fmt::format(
      "<text x=\"20\" y=\"{0:.1f}\" text-anchor=\"middle\" transform=\"rotate(-90 20 {0:.1f})\">"
      "cycles</text>\n"
      "<text x=\"{1:.1f}\" y=\"{2:.1f}\" text-anchor=\"middle\">physical tile</text>\n",
      TOP + PLOT_HEIGHT / 2, LEFT + plot_width / 2, height - 12);

  // Bars: one group per tile, stacked bottom up in kind order.
  const auto label_every = static_cast<std::size_t>(std::ceil(LABEL_SPACING / step));
  for (std::size_t i = 0; i < profile.tiles.size(); ++i) {
    const auto& tile = profile.tiles[i];
    const double x = LEFT + static_cast<double>(i) * step + gap / 2;
    svg += fmt::format("<g class=\"tile\" data-tile=\"{0}\"><title>tile {0}: {1} cycles</title>",
                       tile.physical_tile, total_of(tile));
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
