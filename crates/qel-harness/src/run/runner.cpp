#include "run/runner.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <vector>

#include <qel_harness/panic.hpp>
#include <qel_text/os_error.hpp>

#include <qel_internal/try.hpp>

#include "cli/selection.hpp"
#include "cli/settings.hpp"
#include "cli/shuffle.hpp"
#include "report/formatters/factory.hpp"
#include "report/logfile.hpp"
#include "run/check_thread.hpp"
#include "run/judge.hpp"
#include "run/long_running.hpp"
#include "run/panic_report.hpp"
#include "run/result_queue.hpp"

namespace qel_harness::detail {

namespace {

using Clock = Environment::Clock;

// A positive decimal number of digits only that fits a machine word.
std::optional<std::size_t> parse_positive(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::string demangled(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string out(text);
  std::free(text);
  return out;
}

// Calls the check's entry and says how it ended. A returned failure text goes to the check's
// standard error as "Error: <text>", where a failing assertion writes its text, so that every
// report shows it; a non-zero termination value writes nothing. Exceptions of other types than
// Panic are failures too; they bring no failure report of their own, so one is written here.
RunEnd call_entry(const CheckDescriptor& desc) {
  const SourcePosition position{desc.source_path, desc.start_line, desc.start_col};
  try {
    if (desc.run == nullptr) return {RunEnd::Kind::Failed, "the check has no entry to run"};
    auto result = desc.run();
    if (result) return {RunEnd::Kind::Returned};
    if (!is_termination_text(result.error())) write_console(2, "Error: " + result.error() + "\n");
    return {RunEnd::Kind::Failed, std::move(result.error())};
  } catch (const Panic& failure) {
    return {RunEnd::Kind::Failed, failure.message()};
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& failure) {
    write_failure_report(failure.what(), position);
    return {RunEnd::Kind::Failed, failure.what()};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string name = type != nullptr ? demangled(type->name()) : "unknown";
    write_failure_report("exception of type `" + name + "` with no text", position);
    return {RunEnd::Kind::FailedWithoutText, std::move(name)};
  }
}

bool is_failure(OutcomeKind kind) {
  return kind == OutcomeKind::Failed || kind == OutcomeKind::FailedWithMessage ||
         kind == OutcomeKind::TimeFailed;
}

// One run of the loop. Slots are positions in the selected list; a slot's descriptor
// outlives its check thread.
// The options and the environment are copies: checks that --fail-fast leaves running go on
// using them after the run has returned.
class Run {
 public:
  Run(const RunOptions& options, const Environment& env, Formatter& formatter,
      std::shared_ptr<PanicSettings> panics, std::size_t threads)
      : options_(options),
        env_(env),
        formatter_(formatter),
        panics_(std::move(panics)),
        threads_(threads),
        stack_size_(check_stack_size(env)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // Waits for every check thread, which uses the members below until it ends.
  ~Run() { drain(); }

  std::expected<bool, RunStop> execute(RunPlan plan);
  /// Checks still run on their threads (after --fail-fast ended the run).
  [[nodiscard]] bool left_running() const { return running_ > 0; }

 private:
  struct Slot {
    std::optional<CheckThread> thread;
    // With one check at a time, the result waits here for the runner, which reads it once it
    // has joined the thread: the join is the hand-over, with no wake-up of its own.
    std::optional<CompletedCheck> result;
    std::shared_ptr<CaptureBuffer> capture;  // null with --nocapture
  };

  // Runs one check on the calling thread, printing into `capture`, and returns its result.
  CompletedCheck run_here(const CheckDescriptor& desc,
                          std::shared_ptr<CaptureBuffer> capture) const;
  // An empty capture buffer for the next check; null with --nocapture.
  std::shared_ptr<CaptureBuffer> capture_for_check();
  // Starts the check of `slot`: on its own thread, or here when the system is out of threads.
  std::expected<void, RunStop> start(std::size_t slot);
  std::expected<void, RunStop> report(CompletedCheck check);
  // Hands the result of the check of `slot` to the runner (on the check's thread).
  void deliver(std::size_t slot, CompletedCheck result);
  // Receives a result and joins its thread; empty when none came within `timeout`.
  std::optional<CheckMessage> receive(std::optional<std::chrono::nanoseconds> timeout);
  // Waits for every started check to end, reporting nothing more.
  void drain();

  const RunOptions options_;
  const Environment env_;
  Formatter& formatter_;
  std::shared_ptr<PanicSettings> panics_;
  std::size_t threads_;
  std::size_t stack_size_;
  std::vector<CheckDescriptor> checks_;
  std::vector<Slot> slots_;
  std::size_t running_ = 0;
  std::size_t last_started_ = 0;  // the slot running when one check runs at a time
  ResultQueue queue_;             // results of several checks at a time
  LongRunningWatch watch_;        // with several threads only
  std::shared_ptr<CaptureBuffer> spare_capture_;
  RunState state_;
};

CompletedCheck Run::run_here(const CheckDescriptor& desc,
                             std::shared_ptr<CaptureBuffer> capture) const {
  ThreadContext context{desc.name, std::move(capture), panics_, {}};
  CompletedCheck done{&desc, {}, std::nullopt, {}};
  {
    const ContextScope scope(&context);
    const auto began = options_.time_options ? env_.now() : Clock::time_point{};
    const RunEnd end = call_entry(desc);
    if (options_.time_options) done.exec_time = env_.now() - began;
    done.outcome = judge(desc, end);
  }
  if (done.outcome.kind == OutcomeKind::Ok && options_.time_options &&
      options_.time_options->error_on_excess &&
      *done.exec_time >= options_.time_options->for_kind(desc.kind).critical) {
    done.outcome = {OutcomeKind::TimeFailed};
  }
  if (context.capture) done.output = context.capture->take();
  return done;
}

std::shared_ptr<CaptureBuffer> Run::capture_for_check() {
  if (options_.nocapture) return nullptr;
  // A buffer that no check and no thread of one holds any more serves the next check: one
  // allocation for a run of one check at a time. Bytes a spawned thread left in it after its
  // check had taken its output go, as they would with a fresh buffer.
  if (spare_capture_ && spare_capture_.use_count() == 1) {
    (void)spare_capture_->take();
  } else {
    spare_capture_ = std::make_shared<CaptureBuffer>();
  }
  return spare_capture_;
}

std::expected<void, RunStop> Run::start(std::size_t slot) {
  const CheckDescriptor& desc = checks_[slot];
  if (auto written = formatter_.write_check_start(desc); !written) {
    return std::unexpected(RunStop{written.error()});
  }
  const bool reported_ignored = desc.ignore || !options_.run_checks;
  if (reported_ignored || desc.build_fail || desc.build_only) {
    // Never run: ignored checks, and entries that only had to build (or fail to build).
    return report({&desc, {reported_ignored ? OutcomeKind::Ignored : OutcomeKind::Ok}, {}, {}});
  }
  ++running_;
  last_started_ = slot;
  if (threads_ > 1) watch_.started(slot, env_.now());
  slots_[slot].capture = capture_for_check();
  auto body = [this, slot] {
    // Guarantees a result even when the thread is torn down while the check runs, so the
    // reporting thread never waits for a result that cannot come.
    struct Sent {
      Run& run;
      std::size_t slot;
      bool done = false;
      ~Sent() {
        if (!done) run.deliver(slot, {&run.checks_[slot], {OutcomeKind::Failed}, {}, {}});
      }
    } sent{*this, slot};
    CompletedCheck result = run_here(checks_[slot], slots_[slot].capture);
    sent.done = true;
    deliver(slot, std::move(result));
  };
  auto thread = CheckThread::start(desc.name, stack_size_, body);
  if (thread) {
    slots_[slot].thread.emplace(std::move(*thread));
    return {};
  }
  if (thread.error() == EAGAIN) {
    // Out of threads: the check runs here, and its result is handed over as usual.
    body();
    return {};
  }
  // The system's own text for the refusal, as people read it (not the debug rendering).
  write_failure_report(
      "failed to spawn thread to run test: " +
          qel_text::os_error_message(std::error_code(thread.error(), std::system_category())),
      position_of(std::source_location::current()));
  --running_;
  if (threads_ > 1) watch_.finished(slot);
  slots_[slot].capture.reset();
  return std::unexpected(RunStop{});
}

std::expected<void, RunStop> Run::report(CompletedCheck check) {
  if (auto written = formatter_.write_result(check, state_); !written) {
    return std::unexpected(RunStop{written.error()});
  }
  const CheckDescriptor* desc = check.desc;
  switch (check.outcome.kind) {
    case OutcomeKind::Ok:
      ++state_.passed;
      state_.successes.emplace_back(desc, std::move(check.output));
      break;
    case OutcomeKind::Ignored: ++state_.ignored; break;
    case OutcomeKind::FailedWithMessage:
      ++state_.failed;
      state_.failures.emplace_back(desc,
                                   std::move(check.output) + "note: " + check.outcome.message);
      break;
    case OutcomeKind::TimeFailed:
      ++state_.failed;
      state_.time_failures.emplace_back(desc, std::move(check.output));
      break;
    case OutcomeKind::Failed:
    default:
      ++state_.failed;
      state_.failures.emplace_back(desc, std::move(check.output));
      break;
  }
  return {};
}

void Run::deliver(std::size_t slot, CompletedCheck result) {
  if (threads_ == 1) {
    slots_[slot].result = std::move(result);
  } else {
    queue_.push({slot, std::move(result)});
  }
}

std::optional<CheckMessage> Run::receive(std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<CheckMessage> message;
  bool thread_failed = false;
  if (threads_ == 1) {
    // One check at a time (never timed out: the long-running warning needs several threads).
    Slot& slot = slots_[last_started_];
    if (slot.thread) thread_failed = slot.thread->join();
    // A thread always delivers, even torn down; the fallback only keeps a broken promise
    // from becoming a crash.
    message.emplace(last_started_,
                    slot.result
                        ? std::move(*slot.result)
                        : CompletedCheck{&checks_[last_started_], {OutcomeKind::Failed}, {}, {}});
    slot.result.reset();
  } else {
    message = queue_.pop(timeout);
    if (!message) return std::nullopt;
    if (auto& thread = slots_[message->slot].thread) thread_failed = thread->join();
  }
  --running_;
  if (threads_ > 1) watch_.finished(message->slot);
  slots_[message->slot].capture.reset();
  message->check.outcome = judge_joined(std::move(message->check.outcome), thread_failed);
  return message;
}

void Run::drain() {
  while (running_ > 0) (void)receive(std::nullopt);
}

std::expected<bool, RunStop> Run::execute(RunPlan plan) {
  checks_ = std::move(plan.checks);
  slots_.resize(checks_.size());
  state_.total = checks_.size();
  state_.successes.reserve(checks_.size());
  state_.filtered_out = plan.filtered_out;
  const auto stop = [this](RunStop why) -> std::expected<bool, RunStop> {
    drain();
    return std::unexpected(why);
  };
  if (auto written = formatter_.write_run_start(checks_.size(), plan.shuffle_seed); !written) {
    return std::unexpected(RunStop{written.error()});
  }
  std::size_t next = 0;
  bool failed_fast = false;
  while (!failed_fast) {
    while (running_ < threads_ && next < checks_.size()) {
      if (auto started_check = start(next++); !started_check) return stop(started_check.error());
    }
    if (running_ == 0) break;
    // With several threads, wake up when the oldest running check is due its warning.
    std::optional<std::chrono::nanoseconds> timeout;
    if (threads_ > 1) {
      if (const auto deadline = watch_.next_deadline()) {
        timeout = std::max(std::chrono::nanoseconds(0), *deadline - env_.now());
      }
    }
    auto message = receive(timeout);
    if (!message) {
      for (const std::size_t slot : watch_.take_due(env_.now())) {
        if (auto written = formatter_.write_timeout(checks_[slot]); !written) {
          return stop(RunStop{written.error()});
        }
      }
      continue;
    }
    const bool failed = is_failure(message->check.outcome.kind);
    if (auto reported = report(std::move(message->check)); !reported) {
      return stop(reported.error());
    }
    failed_fast = options_.fail_fast && failed;
  }
  state_.exec_time = env_.now() - plan.started;
  auto finished = formatter_.write_run_finish(state_);
  if (failed_fast) {
    // Checks that have already sent their results are ending: join them. The others are
    // not waited for (see RunResult::still_running).
    while (running_ > 0 && receive(std::chrono::nanoseconds(0))) {
    }
  } else {
    drain();
  }
  if (!finished) return std::unexpected(RunStop{finished.error()});
  return *finished;
}

}  // namespace

std::expected<std::size_t, std::string> resolve_thread_count(const RunOptions& options,
                                                             const Environment& env) {
  if (options.check_threads) return *options.check_threads;
  if (auto value = env.var(TEST_THREADS_VAR)) {
    if (auto count = parse_positive(*value)) return *count;
    return std::unexpected(std::string(TEST_THREADS_VAR) + " is `" + *value +
                           "`, should be a positive integer.");
  }
  if (auto count = env.available_parallelism()) return *count;
  return 1;
}

std::size_t check_stack_size(const Environment& env) {
  if (auto value = env.var(MIN_STACK_VAR)) {
    if (auto size = parse_positive(*value)) return *size;
  }
  return DEFAULT_MIN_STACK;
}

std::expected<RunPlan, std::string> plan_run(const RunOptions& options,
                                             std::span<const CheckDescriptor> table,
                                             const Environment& env) {
  RunPlan plan;
  plan.started = env.now();
  Selection selection = select_checks(table, options);
  plan.checks = std::move(selection.checks);
  plan.filtered_out = selection.filtered_out;
  plan.shuffle_seed = shuffle_seed_for(options, env.unix_time_ns());
  if (plan.shuffle_seed) shuffle_checks(plan.checks, *plan.shuffle_seed);
  QEL_ASSIGN_OR_RETURN(auto threads, resolve_thread_count(options, env));
  plan.threads = threads;
  return plan;
}

RunResult execute_run(const RunOptions& options, RunPlan plan, const Environment& env,
                      Formatter& report, std::shared_ptr<PanicSettings> panics) {
  const std::size_t threads = plan.threads;
  auto run = std::make_shared<Run>(options, env, report, std::move(panics), threads);
  RunResult result{run->execute(std::move(plan)), nullptr};
  if (run->left_running()) result.still_running = std::move(run);
  return result;
}

RunResult run_suite(const RunOptions& options, std::span<const CheckDescriptor> table,
                    const Environment& env, Output& report, const Palette& palette,
                    std::shared_ptr<PanicSettings> panics, LogFile* log) {
  auto plan = plan_run(options, table, env);
  if (!plan) {
    write_failure_report(plan.error(), position_of(std::source_location::current()));
    return {std::unexpected(RunStop{}), nullptr};
  }
  const auto formatter =
      make_formatter(options.format, report,
                     {palette, plan->threads > 1, options.show_output, options.time_options});
  RunResult result;
  if (log == nullptr) {
    result = execute_run(options, std::move(*plan), env, *formatter, std::move(panics));
  } else {
    LoggedFormatter logged(*formatter, *log);
    result = execute_run(options, std::move(*plan), env, logged, std::move(panics));
  }
  // A run stopped early (its log file failed, say) may leave a result line the format held
  // back for its next piece: it goes out before the stop is reported. The stop's own error
  // comes first, so a failure of this write adds nothing.
  (void)report.flush();
  return result;
}

}  // namespace qel_harness::detail
