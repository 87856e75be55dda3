#include "progress.hpp"

#include <ostream>

namespace qelpkg {

Progress::Progress(const Context& context, std::string what, std::uint64_t total)
    : context_(context),
      what_(std::move(what)),
      total_(total),
      shown_(context.err_is_terminal && total >= PROGRESS_THRESHOLD) {}

Progress::~Progress() {
  if (shown_ && last_percent_ >= 0) context_.err << "\r\x1b[K" << std::flush;
}

void Progress::update(std::uint64_t done) {
  if (!shown_ || total_ == 0) return;
  const int percent = static_cast<int>(done * 100 / total_);
  if (percent == last_percent_) return;
  last_percent_ = percent;
  context_.err << "\r\x1b[K" << what_ << ' ' << percent << "% (" << (done >> 20) << " of "
               << (total_ >> 20) << " MiB)" << std::flush;
}

void Progress::stage(std::string_view text) {
  if (!shown_) return;
  last_percent_ = 0;
  context_.err << "\r\x1b[K" << what_ << ": " << text << std::flush;
}

}  // namespace qelpkg
