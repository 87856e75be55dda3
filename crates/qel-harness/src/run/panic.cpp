/*
 * Reports a failed assertion and stops the check by throwing Panic. binary_failed and
 * unwrap_failed only build the text and pass it to panic, which writes the report before it
 * throws, while the failing frames are still on the stack for a backtrace. The thread's context
 * supplies the name, the backtrace setting and the place the report goes.
 */
#include <qel_harness/panic.hpp>

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <qel_harness/assert.hpp>

#include "run/capture.hpp"
#include "run/panic_report.hpp"

namespace qel_harness::detail {

namespace {

// Frames a report leaves out: stack_backtrace, write_failure_report and panic itself.
constexpr int REPORT_FRAMES = 3;

// Frames above this depth are not shown; deeper stacks are almost always a runaway recursion.
constexpr int MAX_BACKTRACE_FRAMES = 128;

std::string thread_name() {
  if (const auto* context = current_context(); context != nullptr) {
    return std::string(context->name);
  }
  // On Linux the main thread's id equals the process id, which tells it apart when no context is
  // set.
  return ::gettid() == ::getpid() ? "main" : "<unnamed>";
}

// "binary(mangled+0x1f) [0x...]" becomes the demangled name when there is one.
std::string readable_frame(const char* symbol) {
  const std::string_view text(symbol);
  const auto open = text.find('(');
  // The search starts at the parenthesis, so a plus sign in the binary's path, as in
  // `/c++/t(_Z1fv+0x1f)`, is not taken for the offset.
  const auto plus = text.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(text);
  }
  const std::string mangled(text.substr(open + 1, plus - open - 1));
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return std::string(text);
  return std::string(demangled.get()) + "\n             at " + std::string(text.substr(0, open));
}

}  // namespace

std::string stack_backtrace(int skip) {
  void* frames[MAX_BACKTRACE_FRAMES];
  const int count = ::backtrace(frames, MAX_BACKTRACE_FRAMES);
  // backtrace_symbols allocates one block for the array and its strings, so a single free releases
  // it all.
  const std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count),
                                                        std::free);
  std::string out = "stack backtrace:\n";
  if (!symbols) return out;
  for (int i = skip; i < count; ++i) {
    const std::string index = std::to_string(i - skip);
    // Numbers restart at 0 after the skipped frames and are padded to four columns: with skip 3,
    // frame 15 is shown as 12 after two spaces.
    out += std::string(index.size() < 4 ? 4 - index.size() : 0, ' ') + index + ": " +
           readable_frame(symbols.get()[i]) + "\n";
  }
  return out;
}

void write_failure_report(std::string_view text, SourcePosition where) {
  std::string report = "\nthread '" + thread_name() + "' (" + std::to_string(::gettid()) +
                       ") panicked at " + std::string(where.file) + ":" +
                       std::to_string(where.line) + ":" + std::to_string(where.column) + ":\n";
  report += text;
  report += "\n";
  const auto* context = current_context();
  auto* panics = context != nullptr ? context->panics.get() : nullptr;
  // The exchange below returns the old value, so of several threads failing at once only one
  // writes the hint.
  if (panics != nullptr && panics->backtrace) {
    report += stack_backtrace(REPORT_FRAMES);
  } else if (panics == nullptr || !panics->hint_written.exchange(true)) {
    report += BACKTRACE_HINT;
  }
  // One call for the whole report keeps it in one piece in a capture shared by several threads.
  write_console(2, report);
}

}  // namespace qel_harness::detail

namespace qel_harness {

void panic(std::string text, std::source_location where) {
  detail::write_failure_report(text, {where.file_name(), where.line(), where.column()});
  throw Panic(std::move(text));
}

namespace assert_detail {

void binary_failed(std::string_view op, const std::string& left, const std::string& right,
                   const std::optional<std::string>& message, std::source_location where) {
  // With op `==` and message `sum` the first line reads: assertion `left == right` failed: sum.
  std::string text = "assertion `left ";
  text += op;
  text += " right` failed";
  if (message) text += ": " + *message;
  text += "\n  left: " + left + "\n right: " + right;
  panic(std::move(text), where);
}

void unwrap_failed(std::string_view what, const std::string& error, std::source_location where) {
  std::string text(what);
  text += ": " + error;
  panic(std::move(text), where);
}

}  // namespace assert_detail

}  // namespace qel_harness
