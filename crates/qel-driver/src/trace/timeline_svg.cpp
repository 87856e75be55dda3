// The SVG timeline of a recording: a row per track, bars by time, an axis.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <qel_driver/trace.hpp>

namespace qel_driver {
namespace {

// clang-format off
/// One fill per span kind, in `SpanKind` order; neighbours in a row differ.
constexpr std::array<std::string_view, SPAN_KIND_COUNT> KIND_COLOURS = {
    "#9c755f", "#bab0ac", "#4e79a7", "#76b7b2", "#edc948", "#b07aa1", "#ff9da7",
    "#59a14f", "#8cd17d", "#f28e2b", "#e15759", "#499894", "#bcbd22", "#d37295"};
// clang-format on

constexpr double WIDTH = 1200;
constexpr double LEFT = 150;  // room for the track names
constexpr double RIGHT = 24;
constexpr double PLOT_WIDTH = WIDTH - LEFT - RIGHT;
constexpr double TITLE_Y = 24;
constexpr double LEGEND_Y = 46;
constexpr double LEGEND_LINE = 18;
constexpr double AXIS_GAP = 38;  // from the last legend line to the axis line, its labels between
constexpr double BAR_HEIGHT = 16;
constexpr double BAR_PITCH = 18;
constexpr double ROW_PAD = 4;
constexpr double BOTTOM = 36;
constexpr double FONT_SIZE = 11;
constexpr double TITLE_SIZE = 15;
/// A character's width in ems, above a sans-serif face's widest digits and
/// lowercase letters, so that a label said to fit does.
constexpr double CHAR_EMS = 0.62;
/// The narrowest bar drawn: thousands of tiles stay visible as hairlines.
constexpr double MIN_BAR = 0.5;
constexpr double SWATCH = 10;
constexpr double LEGEND_GAP = 18;

double text_width(std::size_t characters, double size = FONT_SIZE) {
  return static_cast<double>(characters) * CHAR_EMS * size;
}

// `text` with the characters markup gives meaning escaped.
std::string xml_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A duration for people: "850 ns", "12.5 us", "3.25 ms", "1.5 s".
std::string duration_text(double ns) {
  if (ns < 1e3) return fmt::format("{:.0f} ns", ns);
  if (ns < 1e6) return fmt::format("{:.3g} us", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3g} ms", ns / 1e6);
  return fmt::format("{:.3g} s", ns / 1e9);
}

// A round step (1, 2 or 5 times a power of ten) giving at most about ten ticks.
double tick_step(double total) {
  const double raw = total / 10;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 5.0}) {
    if (factor * power >= raw) return factor * power;
  }
  return 10 * power;
}

// A tick's time in the unit its step calls for.
std::string tick_text(double ns, double step) {
  const auto [scale, unit] = step >= 1e6   ? std::pair{1e6, "ms"}
                             : step >= 1e3 ? std::pair{1e3, "us"}
                                           : std::pair{1.0, "ns"};
  const double value = ns / scale;
  const double step_in_unit = step / scale;
  const int decimals =
      step_in_unit >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step_in_unit)));
  return fmt::format("{:.{}f} {}", value, decimals, unit);
}

}  // namespace

std::string timeline_svg(const Recording& recording) {
  const double total = static_cast<double>(std::max<std::int64_t>(recording.end_ns(), 1));
  const double scale = PLOT_WIDTH / total;

  std::vector<std::size_t> levels(recording.tracks.size(), 1);
  std::array<bool, SPAN_KIND_COUNT> present{};
  for (const auto& span : recording.spans) {
    levels[span.track] = std::max(levels[span.track], span.depth + 1);
    present[static_cast<std::size_t>(span.span.kind) % SPAN_KIND_COUNT] = true;
  }
  // The legend: the kinds drawn, in kind order, in lines as wide as the plot.
  std::string legend = "<g class=\"legend\">\n";
  double x = LEFT;
  double legend_y = LEGEND_Y;
  for (std::size_t k = 0; k < SPAN_KIND_COUNT; ++k) {
    if (!present[k]) continue;
    const std::string_view name = span_kind_name(static_cast<SpanKind>(k));
    const double entry = SWATCH + 4 + text_width(name.size());
    if (x > LEFT && x + entry > LEFT + PLOT_WIDTH) {
      x = LEFT;
      legend_y += LEGEND_LINE;
    }
    legend += fmt::format(
        "<rect x=\"{:.1f}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/>"
        "<text x=\"{:.1f}\" y=\"{}\">{}</text>\n",
        x, legend_y - SWATCH + 1, SWATCH, SWATCH, KIND_COLOURS[k], x + SWATCH + 4, legend_y,
        xml_text(name));
    x += entry + LEGEND_GAP;
  }
  legend += "</g>\n";
  const double axis_y = legend_y + AXIS_GAP;  // the axis line; its labels sit above it

  std::vector<double> row_top(recording.tracks.size() + 1, axis_y + 6);
  for (std::size_t t = 0; t < recording.tracks.size(); ++t) {
    row_top[t + 1] = row_top[t] + static_cast<double>(levels[t]) * BAR_PITCH + 2 * ROW_PAD;
  }
  const double plot_bottom = row_top.back();
  const double height = plot_bottom + BOTTOM;

  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"{2}\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n",
      WIDTH, height, FONT_SIZE);
  out += fmt::format(
      "<text class=\"title\" x=\"{}\" y=\"{}\" font-size=\"{}\" font-weight=\"bold\">Run timeline, "
      "{}, {} spans on {} tracks</text>\n",
      LEFT, TITLE_Y, TITLE_SIZE, duration_text(static_cast<double>(recording.end_ns())),
      recording.spans.size(), recording.tracks.size());

  out += legend;

  // The axis: a line, ticks with their times, faint lines down the rows.
  const double step = tick_step(total);
  out += fmt::format(
      "<g class=\"axis\">\n<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" "
      "stroke=\"#000000\"/>\n",
      LEFT, axis_y, LEFT + PLOT_WIDTH);
  for (double tick = 0; tick <= total * (1 + 1e-9); tick += step) {
    const double tx = LEFT + tick * scale;
    const std::string label = tick_text(tick, step);
    const double half = text_width(label.size()) / 2;
    const double label_x = std::clamp(tx, LEFT + half, LEFT + PLOT_WIDTH + RIGHT - half);
    out += fmt::format(
        "<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"#000000\"/>"
        "<line x1=\"{0:.2f}\" y1=\"{3}\" x2=\"{0:.2f}\" y2=\"{4:.1f}\" stroke=\"#e0e0e0\"/>"
        "<text x=\"{5:.2f}\" y=\"{6}\" text-anchor=\"middle\">{7}</text>\n",
        tx, axis_y - 4, axis_y, axis_y + 1, plot_bottom, label_x, axis_y - 8, xml_text(label));
  }
  out += fmt::format(
      "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">time since the run began</text>\n",
      LEFT + PLOT_WIDTH / 2, plot_bottom + 22);
  out += "</g>\n";

  // The rows, each with its spans.
  std::vector<std::string> rows(recording.tracks.size());
  for (std::size_t t = 0; t < recording.tracks.size(); ++t) {
    const auto& track = recording.tracks[t];
    rows[t] = fmt::format(
        "<g class=\"track\" data-name=\"{0}\">\n<rect x=\"0\" y=\"{1:.1f}\" width=\"{2}\" "
        "height=\"{3:.1f}\" fill=\"{4}\"/>\n<text x=\"8\" y=\"{5:.1f}\">{0}</text>\n",
        xml_text(track.name), row_top[t], WIDTH, row_top[t + 1] - row_top[t],
        t % 2 == 0 ? "#f7f7f7" : "#ffffff", row_top[t] + ROW_PAD + BAR_HEIGHT - 4);
  }
  for (const auto& span : recording.spans) {
    const double left = LEFT + static_cast<double>(span.begin_ns) * scale;
    const double width =
        std::max(static_cast<double>(span.end_ns - span.begin_ns) * scale, MIN_BAR);
    const double top = row_top[span.track] + ROW_PAD + static_cast<double>(span.depth) * BAR_PITCH;
    const std::string label = span_label(span.span);
    const auto kind = static_cast<std::size_t>(span.span.kind) % SPAN_KIND_COUNT;
    std::string& row = rows[span.track];
    row += fmt::format(
        "<rect class=\"span\" x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{}\" "
        "fill=\"{}\"{}><title>{}: {}{}</title></rect>\n",
        left, top, width, BAR_HEIGHT, KIND_COLOURS[kind],
        // A failed span is outlined in red; neighbours wide enough to tell apart, in white.
        !span.ok     ? " stroke=\"#c00000\" stroke-width=\"1.5\""
        : width >= 3 ? " stroke=\"#ffffff\" stroke-width=\"0.5\""
                     : "",
        xml_text(label), duration_text(static_cast<double>(span.end_ns - span.begin_ns)),
        !span.finished ? ", unfinished"
        : span.ok      ? ""
                       : ", failed");
    if (text_width(label.size()) + 6 <= width) {
      row += fmt::format("<text x=\"{:.2f}\" y=\"{:.1f}\">{}</text>\n", left + 3,
                         top + BAR_HEIGHT - 4, xml_text(label));
    }
  }
  for (auto& row : rows) {
    out += row;
    out += "</g>\n";
  }
  out += "</svg>\n";
  return out;
}

}  // namespace qel_driver
