// The progress line on the error stream: one line per run of a command, one
// percentage over all of its work (reading, decoding, writing), redrawn in
// place and cut to the terminal's width.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <qel_package/package_file.hpp>

#include "tool.hpp"

namespace qelpkg {

/// Work below this many bytes finishes too quickly to deserve a progress line.
inline constexpr std::uint64_t PROGRESS_THRESHOLD = std::uint64_t{256} << 20;

/// What erases a drawn progress line: back to the line's start, then clear to its end.
inline constexpr std::string_view PROGRESS_CLEAR = "\r\x1b[K";

/// The bytes that draw "<percent>% <label>" over the current line of a
/// terminal `columns` wide: a carriage return, the text cut to
/// `columns - 1` characters (the last column stays free, so that no
/// terminal wraps), and a clear to the line's end. Control characters of the
/// label are shown as '?'; a cut never splits a UTF-8 character.
[[nodiscard]] std::string progress_line(unsigned percent, std::string_view label, unsigned columns);

/// The progress line of one run: the work expected so far, the work done,
/// and the stage now running. It draws on `sink` once the expected work
/// reaches `threshold` bytes, only when the percentage or the stage changes,
/// and never shows a smaller percentage than it showed before (the work
/// expected grows as the stages learn their sizes).
class ProgressLine {
 public:
  /// `columns` is asked for the terminal's width before each drawing.
  ProgressLine(std::ostream& sink, unsigned (*columns)(), std::uint64_t threshold);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  /// Clears the line if it is drawn.
  ~ProgressLine();

  /// Adds `units` to the work expected, or takes `from` away and adds `to`.
  void expect(std::uint64_t units) { revise(0, units); }
  void revise(std::uint64_t from, std::uint64_t to);
  /// Records that `units` more of the work are done.
  void advance(std::uint64_t units);
  /// The same, shown only at the next drawing (a stage that ends, perhaps
  /// in failure, draws nothing).
  void advance_quietly(std::uint64_t units) { done_ += units; }
  /// Names the stage now running.
  void label(std::string text);
  /// Marks a stage as begun or ended; when the last open stage ends, the
  /// line is cleared (the next change draws it again), so that what the
  /// command prints next starts on a clean line.
  void begin_stage() { ++open_stages_; }
  void end_stage();

 private:
  void draw();

  std::ostream& sink_;
  unsigned (*columns_)();
  std::uint64_t threshold_;
  std::uint64_t expected_ = 0;
  std::uint64_t done_ = 0;
  std::string label_;
  unsigned shown_percent_ = 0;
  std::string shown_label_;
  bool drawn_ = false;
  unsigned open_stages_ = 0;
};

/// One stage of a command's work, such as reading one file: it adds its
/// total to the run's progress line (`Context::progress`) and counts its
/// part there; the line is cleared when the outermost stage ends. Without a
/// progress line it does nothing.
class Progress {
 public:
  Progress(const Context& context, std::string what, std::uint64_t total);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  /// Counts the rest of the stage as done, without drawing it.
  ~Progress();

  /// Records that `done` of the stage's bytes are finished.
  void update(std::uint64_t done);
  /// Names what the stage does now, such as "decoding": "<what>: <text>".
  void stage(std::string_view text);

  /// `options` with their blob progress counted as this stage: the stage's
  /// total becomes the blob content the read or write reports.
  [[nodiscard]] qel_package::ReadOptions track(qel_package::ReadOptions options);
  [[nodiscard]] qel_package::WriteOptions track(qel_package::WriteOptions options);

 private:
  static void report(void* self, std::uint64_t done, std::uint64_t total);

  ProgressLine* line_;
  std::string what_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
};

}  // namespace qelpkg
