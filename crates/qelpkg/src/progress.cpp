/*
 * Shows the share of a run's work that is done on a single terminal line. A `Progress` adds its
 * total to the shared `ProgressLine` when built, passes on increases while it runs and settles the
 * remainder when destroyed. `ProgressLine` keeps the sums and decides whether a change is worth
 * drawing.
 */
#include "progress.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

namespace qelpkg {
namespace {

// UTF-8 continuation bytes look like 10xxxxxx, so the mask leaves 0x80 for them alone.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

std::string progress_line(unsigned percent, std::string_view label, unsigned columns) {
  std::string text = fmt::format("{:3}% ", std::min(percent, 100U));
  for (const char byte : label) {
    const auto code = static_cast<unsigned char>(byte);
    text += code < 0x20 || code == 0x7F ? '?' : byte;
  }
  // The last column stays free: a terminal that wraps on it would leave a
  // line behind at every redraw.
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  std::size_t characters = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    // Stops at the first byte of the character that no longer fits: with 10 columns, nine
    // characters stay whole.
    if (starts_character(text[end]) && characters++ == room) break;
  }
  text.resize(end);
  return "\r" + text + "\x1b[K";
}

ProgressLine::ProgressLine(std::ostream& sink, unsigned (*columns)(), std::uint64_t threshold)
    : sink_(sink), columns_(columns), threshold_(threshold) {}

ProgressLine::~ProgressLine() {
  if (drawn_) sink_ << PROGRESS_CLEAR << std::flush;
}

void ProgressLine::revise(std::uint64_t from, std::uint64_t to) {
  // Subtracting at most `expected_` keeps the unsigned sum from wrapping.
  expected_ = expected_ - std::min(expected_, from) + to;
  draw();
}

void ProgressLine::advance(std::uint64_t units) {
  done_ += units;
  draw();
}

void ProgressLine::label(std::string text) {
  label_ = std::move(text);
  draw();
}

void ProgressLine::end_stage() {
  if (open_stages_ > 0) --open_stages_;
  if (open_stages_ == 0 && drawn_) {
    sink_ << PROGRESS_CLEAR << std::flush;
    drawn_ = false;
  }
}

void ProgressLine::draw() {
  if (!drawn_ && expected_ < threshold_) return;
  unsigned percent = 0;
  if (expected_ > 0) {
    const double share =
        static_cast<double>(std::min(done_, expected_)) / static_cast<double>(expected_);
    percent = static_cast<unsigned>(share * 100);
  }
  // If 50 of 100 units are done and the total grows to 200, the share drops to 25, but 50 stays
  // shown.
  percent = std::max(percent, shown_percent_);
  if (drawn_ && percent == shown_percent_ && label_ == shown_label_) return;
  shown_percent_ = percent;
  shown_label_ = label_;
  drawn_ = true;
  sink_ << progress_line(percent, label_, columns_ != nullptr ? columns_() : 80) << std::flush;
}

Progress::Progress(const Context& context, std::string what, std::uint64_t total)
    : line_(context.progress), what_(std::move(what)), total_(total) {
  if (line_ == nullptr) return;
  line_->begin_stage();
  line_->label(what_);
  // The label is set first, so a drawing caused by the new total already names this stage.
  line_->expect(total_);
}

Progress::~Progress() {
  if (line_ == nullptr) return;
  if (total_ > done_) line_->advance_quietly(total_ - done_);
  line_->end_stage();
}

void Progress::update(std::uint64_t done) {
  if (line_ == nullptr) return;
  done = std::min(done, total_);
  // Repeated or falling reports stop here, which keeps the subtraction below from wrapping.
  if (done <= done_) return;
  line_->advance(done - done_);
  done_ = done;
}

void Progress::stage(std::string_view text) {
  if (line_ != nullptr) line_->label(fmt::format("{}: {}", what_, text));
}

void Progress::report(void* self, std::uint64_t done, std::uint64_t total) {
  auto& progress = *static_cast<Progress*>(self);
  if (total != progress.total_) {
    // The total is corrected before `update`, which caps `done` at it.
    progress.line_->revise(progress.total_, total);
    progress.total_ = total;
  }
  progress.update(done);
}

qel_package::ReadOptions Progress::track(qel_package::ReadOptions options) {
  // The options keep a pointer to this object, so it must outlive the read. `report` uses `line_`
  // unchecked because it is installed only when there is one.
  if (line_ != nullptr) options.progress = {.report = &Progress::report, .context = this};
  return options;
}

qel_package::WriteOptions Progress::track(qel_package::WriteOptions options) {
  if (line_ != nullptr) options.progress = {.report = &Progress::report, .context = this};
  return options;
}

}  // namespace qelpkg
