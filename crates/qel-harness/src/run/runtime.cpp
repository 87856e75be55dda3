/*
 * Turns a command line and a table of checks into a run and an exit status. `start` sets up the
 * thread's context and the terminate handler, calls the entry and maps an exception leaving it to
 * a status. The entry is expected to call `test_main_static`, which passes the arguments kept in
 * that context to `run_with`; `run_checks` takes its arguments directly. `run_with` parses them,
 * then prints help, refuses, lists or runs, writing the report to the given descriptor and its own
 * error messages to descriptor 2.
 */
#include <qel_harness/runtime.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <variant>

#include <qel_harness/panic.hpp>
#include <qel_text/os_error.hpp>
#include <qel_text/quote.hpp>

#include "cli/environment.hpp"
#include "cli/options.hpp"
#include "cli/selection.hpp"
#include "cli/settings.hpp"
#include "report/listing.hpp"
#include "report/logfile.hpp"
#include "report/output.hpp"
#include "report/terminal.hpp"
#include "run/capture.hpp"
#include "run/panic_report.hpp"
#include "run/runner.hpp"

namespace qel_harness {

namespace {

constexpr int SUCCESS = 0;
// One status covers refused arguments, failed writes, failed checks and an exception out of the
// entry.
constexpr int FAILURE = 101;

// Ends an uncaught failure: the output the failing check captured would otherwise be lost.
[[noreturn]] void on_terminate() {
  // A terminate handler runs on the thread that failed, so this context is that thread's own. The
  // copy comes first because the handler called below does not return.
  if (const auto* context = detail::current_context(); context != nullptr && context->capture) {
    std::string bytes;
    if (context->capture->try_copy(bytes)) (void)detail::write_all(1, bytes);
  }
  __gnu_cxx::__verbose_terminate_handler();
  std::abort();
}

// Writes to the descriptor itself, past `std::cerr`; a failed write is ignored, as there is
// nowhere left to report it.
void write_stderr(std::string_view text) { (void)detail::write_all(2, text); }

// Ends the process with `status` while other threads still run: no destructors, no exit
// handlers, which could pull the state those threads use from under them. The report and the
// log are written already; only the C stream may still hold bytes.
[[noreturn]] void end_process_now(int status) {
  std::fflush(stdout);
  ::_exit(status);
}

// A write to the report or the log failed: the run ends with this message.
void write_io_error(const std::error_code& error) {
  write_stderr("error: io error when listing tests: " + qel_text::os_error_debug(error) + "\n");
}

// Returns the status to the caller, except when checks are still running after --fail-fast: then
// the process ends in here.
int run_with(std::span<const std::string> args, std::span<const CheckDescriptor> checks,
             const detail::Environment& env, int report_fd) {
  auto panics = std::make_shared<detail::PanicSettings>();
  // Any value other than exactly "0" turns backtraces on; an unset variable leaves the default.
  if (const auto backtrace = env.var(detail::BACKTRACE_VAR)) panics->backtrace = *backtrace != "0";
  // Failures on this thread follow the run's backtrace setting too.
  detail::ThreadContext main_context{"main", nullptr, panics, {}};
  // Under `start` or inside a check the thread already has a name, which failure reports keep
  // using.
  if (const auto* outer = detail::current_context(); outer != nullptr)
    main_context.name = outer->name;
  // Declared after `main_context` and so destroyed before it: the scope holds a pointer to that
  // context.
  const detail::ContextScope scope(&main_context);

  detail::Output report(report_fd);
  const auto parsed = detail::parse_command_line(args, env.var);
  if (const auto* help = std::get_if<detail::ShowHelp>(&parsed)) {
    if (auto written = report.write_flushed(help->text); !written) {
      write_io_error(written.error());
      return FAILURE;
    }
    return SUCCESS;
  }
  if (const auto* refusal = std::get_if<detail::Refusal>(&parsed)) {
    write_stderr("error: " + refusal->text + "\n");
    return FAILURE;
  }
  if (const auto* fault = std::get_if<detail::SettingFault>(&parsed)) {
    detail::write_failure_report(fault->text, detail::position_of(std::source_location::current()));
    return FAILURE;
  }
  // The other alternatives have returned above. This refers into `parsed`, which lives as long as
  // the function.
  const auto& options = std::get<detail::RunOptions>(parsed);
  std::optional<detail::LogFile> log;
  if (options.logfile) {
    write_stderr(detail::LOGFILE_DEPRECATION_WARNING);
    auto created = detail::LogFile::create(*options.logfile);
    // Must precede the general test below, which would return with the plain I/O message.
    if (!created && detail::is_unread_fifo(*options.logfile, created.error())) {
      write_stderr("error: the log file " + qel_text::quoted(*options.logfile) +
                   " is a FIFO that no process reads; start its reader first\n");
      return FAILURE;
    }
    if (!created) {
      write_io_error(created.error());
      return FAILURE;
    }
    log.emplace(std::move(*created));
  }
  // The log is opened before this branch so that a listing is written to it too.
  if (options.list) {
    const auto selection = detail::select_checks(checks, options);
    const auto listed =
        detail::write_listing(selection.checks, options.format, report, log ? &*log : nullptr);
    if (!listed) {
      write_io_error(listed.error());
      return FAILURE;
    }
    return SUCCESS;
  }

  // In place before the first check thread starts, so that what checks write to the console
  // streams reaches their captures.
  const detail::StreamRedirect redirect;
  const auto palette = detail::report_palette(options, env.var("TERM"), ::isatty(report_fd) == 1,
                                              env.var(detail::NO_COLOR_VAR));
  const auto result =
      detail::run_suite(options, checks, env, report, palette, panics, log ? &*log : nullptr);
  if (!result.outcome && result.outcome.error().io) write_io_error(*result.outcome.error().io);
  // The first operand asks whether the run reached its end, the second whether no check failed:
  // true gives 0, while false and an early stop both give 101.
  const int status = result.outcome && *result.outcome ? SUCCESS : FAILURE;
  // --fail-fast has written the run end while other checks still run: they are not waited
  // for, and nothing they print is written.
  if (result.still_running) end_process_now(status);
  return status;
}

// A null entry becomes an empty string, so the later arguments keep their positions.
std::vector<std::string> arguments_of(std::span<char* const> argv) {
  std::vector<std::string> args;
  args.reserve(argv.size());
  for (const char* arg : argv) args.emplace_back(arg != nullptr ? arg : "");
  return args;
}

}  // namespace

// Ignoring SIGPIPE makes a write to a closed pipe return an error, which can be reported, instead
// of killing the process.
int start(int argc, char** argv, void (*entry)()) {
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(&on_terminate);
  detail::ThreadContext main_context{
      "main", nullptr, nullptr,
      std::span<char* const>(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0)};
  const detail::ContextScope scope(&main_context);
  int status = SUCCESS;
  try {
    entry();
  } catch (const Panic&) {
    status = FAILURE;  // its report is already written
  } catch (const std::exception& failure) {
    detail::write_failure_report(failure.what(),
                                 detail::position_of(std::source_location::current()));
    status = FAILURE;
  } catch (...) {
    detail::write_failure_report("the entry ended with an exception that carries no text",
                                 detail::position_of(std::source_location::current()));
    status = FAILURE;
  }
  // `std::cout` goes first because, while synchronised with stdio, it passes its bytes on to
  // `stdout`, which the next line empties.
  std::cout.flush();
  std::fflush(stdout);
  return status;
}

void test_main_static(std::span<const CheckDescriptor> checks) {
  const auto* context = detail::current_context();
  const std::vector<std::string> args = context != nullptr && !context->args.empty()
                                            ? arguments_of(context->args)
                                            : detail::process_arguments();
  const int status = run_with(args, checks, detail::Environment::from_process(), 1);
  // The entry returns nothing, so a failure can reach the exit status only by exiting here; on
  // success control goes back to the entry.
  if (status != SUCCESS) {
    std::cout.flush();
    std::fflush(stdout);
    std::exit(status);
  }
}

int run_checks(std::span<const std::string> args, std::span<const CheckDescriptor> checks,
               int report_fd) {
  return run_with(args, checks, detail::Environment::from_process(), report_fd);
}

}  // namespace qel_harness
