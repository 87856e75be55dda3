// `run PKG --simulate --call NAME --input FILE --output FILE --echo|--handler H`:
// creates the simulated device the package needs with the chosen handler, runs
// the call on it through `qel_driver::run_application`, writes the output file
// and prints what moved. `--log-level LEVEL` or `-v` prints the driver's
// events on the error stream as they happen; `--trace FILE` and `--timeline
// FILE` write them as trace-event JSON and as an SVG picture, also when the
// run fails; `--profile FILE` writes the simulated device's cycle profile of
// the run.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <qel_driver/host_session.hpp>
#include <qel_driver/logging.hpp>
#include <qel_driver/run.hpp>
#include <qel_driver/trace.hpp>
#include <qel_internal/try.hpp>
#include <qel_package/mapping.hpp>
#include <qel_remote/remote_device.hpp>
#include <qel_simdevice/simulated_device.hpp>

#include "../commands.hpp"
#include "../device_profile.hpp"
#include "../files.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"
#include "../text_table.hpp"

namespace qelpkg {
namespace {

using Clock = std::chrono::steady_clock;
using qel_driver::DriverError;
using qel_package::Application;
using qel_package::HostCall;

/// Most bytes of a call's input or output the command holds in memory: the
/// limit of a package file, so that a hostile record is an error value
/// before any allocator sees its size.
constexpr std::uint64_t MAX_CALL_BYTES = qel_package::MAX_PACKAGE_BYTES;

/// Bytes that read as zero without costing memory until written: a large
/// calloc maps fresh zero pages, so an output record's gaps stay zero.
class ZeroedBytes {
 public:
  /// `size` zero bytes, or nothing when they cannot be had.
  static std::optional<ZeroedBytes> allocate(std::size_t size) {
    // Built as a local first so that each way out hands back a whole object: an empty optional
    // stands for a failed allocation and for nothing else.
    ZeroedBytes bytes;
    bytes.size_ = size;
    // A call without output bytes is a success with a null pointer and an empty span. calloc may
    // return null for a size of zero, which the test below would take for exhausted memory.
    if (size == 0) return bytes;
    bytes.data_.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
    if (!bytes.data_) return std::nullopt;
    return bytes;
  }
  // The span borrows the buffer, so it must not outlive this object. The run writes its output
  // records through it, and the same bytes then go to the output file.
  [[nodiscard]] std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }

 private:
  // Memory from calloc has to go back through free; the default deleter of unique_ptr would use
  // delete, which is undefined for it.
  struct Free {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
};

/// A handler the simulated device offers for the call's command.
struct HandlerChoice {
  // The name is both the value --handler accepts and the string install_handler compares, so the
  // two have to stay in step.
  std::string_view name;
  std::string_view what;
};
// clang-format off
constexpr HandlerChoice HANDLERS[] = {
    {"echo",     "copies each input slice to the output slice at the same position"},
    {"checksum", "writes the 64-bit sum of the input bytes into the first output slice"},
    {"none",     "serves nothing, so the tiles raise InvalidInstruction at the doorbell"},
};
// clang-format on

/// Registers handler `name` (one of HANDLERS) for the command of `call`.
void install_handler(qel_simdevice::SimulatedDevice& device, const std::string& name,
                     const HostCall& call) {
  // "none" matches neither test and so leaves the command without a handler. A new row in HANDLERS
  // needs a branch here too: without one the option check accepts the name and nothing is
  // registered.
  if (name == "echo") device.set_handler(call.command, qel_simdevice::echo_handler(call));
  if (name == "checksum") device.set_handler(call.command, qel_simdevice::checksum_handler(call));
}

/// The levels of --log-level, lowest first.
struct LogLevel {
  std::string_view name;
  spdlog::level::level_enum level;
};
// One table serves the check of --log-level, the lookup in find_level and the reverse lookup in
// level_name, so a level added here is known to all three.
constexpr LogLevel LOG_LEVELS[] = {
    {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
    {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
};

/// The level named `name` (one of LOG_LEVELS; any other is off).
spdlog::level::level_enum find_level(std::string_view name) {
  for (const auto& level : LOG_LEVELS) {
    if (level.name == name) return level.level;
  }
  return spdlog::level::off;
}

/// The name an event's level is printed with: that of LOG_LEVELS.
std::string_view level_name(spdlog::level::level_enum level) {
  // The table has no row for critical, which a logger can still emit, so that level is named after
  // the loop; a value unknown to both prints as "log".
  for (const auto& [name, value] : LOG_LEVELS) {
    if (value == level) return name;
  }
  return level == spdlog::level::critical ? "critical" : "log";
}

/// Writes each event as one line `qelpkg: LEVEL: TEXT` on the error stream;
/// events of loader threads are written one at a time.
class ErrorStreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Keeps a reference to the stream, which therefore has to outlive the logger that holds this
  // sink.
  explicit ErrorStreamSink(std::ostream& err) : err_(err) {}

 private:
  // base_sink calls this with its mutex held, so no lock is taken here and one event's pieces
  // cannot mix with another's. The payload is a view without a terminating null, hence the
  // explicit length; spdlog's own pattern is not applied.
  void sink_it_(const spdlog::details::log_msg& event) override {
    err_ << "qelpkg: " << level_name(event.level) << ": "
         << std::string_view(event.payload.data(), event.payload.size()) << '\n';
  }
  void flush_() override { err_.flush(); }

  std::ostream& err_;
};

/// The driver's logger for the length of one run: registered under the
/// driver's name at `level`, dropped again when this goes. Level off
/// registers nothing, so the driver formats no event.
class DriverLog {
 public:
  DriverLog(spdlog::level::level_enum level, std::ostream& err) {
    // Returning here leaves registered_ false, so the destructor does not drop a logger this
    // object never registered.
    if (level == spdlog::level::off) return;
    auto logger = std::make_shared<spdlog::logger>(std::string(qel_driver::LOGGER_NAME),
                                                   std::make_shared<ErrorStreamSink>(err));
    logger->set_level(level);
    // Flushing from the same level as the filter means that an event which passes is also flushed
    // at once, so the lines appear while the run is still going and are not held back if it ends
    // badly.
    logger->flush_on(level);
    // register_logger throws when the name is already taken, while drop does nothing for an
    // unknown name, so dropping first works in both cases.
    spdlog::drop(std::string(qel_driver::LOGGER_NAME));  // a run in process replaces the last
    spdlog::register_logger(std::move(logger));
    registered_ = true;
  }
  ~DriverLog() {
    if (registered_) spdlog::drop(std::string(qel_driver::LOGGER_NAME));
  }
  // A copy would drop the registered name when it goes, while the first object still counts on it.
  DriverLog(const DriverLog&) = delete;
  DriverLog& operator=(const DriverLog&) = delete;

 private:
  bool registered_ = false;
};

/// A device shape: tiles and bytes of memory per tile.
struct Shape {
  // Both start at 1, so a package without tiles, or one whose tiles have no segments, still asks
  // for a device of one tile with one byte.
  std::uint64_t tiles = 1;
  std::uint64_t memory = 1;
};

/// The smallest device the package fits: a tile for its highest tile number
/// and, per tile, memory for its largest image.
Shape package_shape(const Application& app) {
  Shape shape;
  for (const auto& tile : app.tiles) {
    // The number is widened before 1 is added: tile 4294967295 gives 4294967296, where 32-bit
    // arithmetic would wrap to 0. A package using just tiles 0 and 9 needs 10 tiles.
    shape.tiles = std::max<std::uint64_t>(shape.tiles, std::uint64_t{tile.physical_tile} + 1);
    // Without segments low and high would keep their starting values and describe no image. The
    // tile has already counted towards the tile number above.
    if (tile.segments.empty()) continue;
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    for (const auto& segment : tile.segments) {
      low = std::min<std::uint64_t>(low, segment.address);
      // The image runs from the lowest address to the highest end, gaps included. Segments at 256
      // with 64 bytes and at 512 with 128 bytes give low 256 and high 640, so 384 bytes. The end
      // is summed in 64 bits so that it cannot wrap.
      high = std::max<std::uint64_t>(high, std::uint64_t{segment.address} + segment.memory_size);
    }
    shape.memory = std::max(shape.memory, high - low);
  }
  return shape;
}

// The report stores times as whole nanoseconds, which milliseconds turns into text for the table.
std::int64_t nanoseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// Takes a time_ns value of the report: 1234567 becomes "1.235 ms".
std::string milliseconds(const Json& ns) {
  return fmt::format("{:.3f} ms", static_cast<double>(ns.get<std::int64_t>()) / 1e6);
}

/// "tile 3" / "tiles 0-3, 9" and the load of each, tiles of equal loads joined.
void add_load_rows(TextTable& table, const Json& tiles) {
  // The key is the pair of image bytes and packets, so tiles share a row only when both are equal.
  // The map orders the groups by load, which is not the order the table shows.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::uint32_t>> groups;
  for (const auto& tile : tiles) {
    groups[{tile["image_bytes"].get<std::uint64_t>(), tile["packets"].get<std::uint64_t>()}]
        .push_back(tile["tile"].get<std::uint32_t>());
  }
  std::vector<std::pair<std::vector<std::uint32_t>, std::string>> rows;
  for (auto& [load, numbers] : groups) {
    // Ascending numbers put a group's lowest tile first, and that is the number the sort of the
    // rows compares first.
    std::sort(numbers.begin(), numbers.end());
    rows.emplace_back(
        numbers, fmt::format("{} bytes, {}{}", load.first, plural(load.second, "packet", "packets"),
                             numbers.size() > 1 ? " each" : ""));
  }
  // Orders the rows by their tile numbers: a group of tiles 0, 1 and 9 comes before one of tiles 4
  // and 5, whatever their loads are.
  std::sort(rows.begin(), rows.end());
  for (const auto& [numbers, text] : rows) {
    table.add_row(
        {fmt::format("  {} {}", numbers.size() > 1 ? "tiles" : "tile", number_ranges(numbers)),
         text});
  }
}

// Renders the same document that --json prints, so the two reports cannot disagree. The keys read
// here must match those the run builds below; "address" is the one that may be absent, for a
// simulated device, and is tested before use.
std::string trace_text(const Json& trace) {
  const auto& device = trace["device"];
  const auto& load = trace["load"];
  const auto& call = trace["call"];
  const auto& handshake = trace["handshake"];
  const auto& time = trace["time_ns"];
  TextTable table;
  table.add_row(
      {"device", fmt::format("{}, {} of {} bytes",
                             device.contains("address") ? device["address"].get<std::string>()
                                                        : std::string("simulated"),
                             plural(device["tiles"], "tile", "tiles"),
                             device["memory"].get<std::uint64_t>())});
  table.add_row(
      {"config writes", std::to_string(trace["device_config_writes"].get<std::uint64_t>())});
  table.add_row({"load", fmt::format("{}, {}", plural(load["tiles"].size(), "tile", "tiles"),
                                     plural(load["packets"], "packet", "packets"))});
  add_load_rows(table, load["tiles"]);
  table.add_row(
      {"entry point", fmt::format("{}, command {}", trace["entry_point"]["name"].get<std::string>(),
                                  trace["entry_point"]["command"].get<std::uint32_t>())});
  table.add_row({"handshake", fmt::format("startup mark {}, command word at page {} offset {}",
                                          handshake["startup_mark"].get<std::uint32_t>(),
                                          handshake["command_page"].get<std::uint32_t>(),
                                          handshake["command_offset"].get<std::uint64_t>())});
  table.add_row(
      {"call", fmt::format("{}, command {}, handler {}, {}", call["name"].get<std::string>(),
                           call["command"].get<std::uint32_t>(), call["handler"].get<std::string>(),
                           plural(call["invocations"], "invocation", "invocations"))});
  table.add_row(
      {"  inputs", fmt::format("{}, {} bytes", plural(call["input_batches"], "batch", "batches"),
                               call["bytes_in"].get<std::uint64_t>())});
  table.add_row(
      {"  outputs", fmt::format("{}, {} bytes", plural(call["output_batches"], "batch", "batches"),
                                call["bytes_out"].get<std::uint64_t>())});
  table.add_row({"  order", call["serialized"].get<bool>()
                                ? "serialized (the slices share storage)"
                                : "outputs deferred behind the next inputs"});
  table.add_row({"output", fmt::format("{}, {} bytes", trace["output"]["path"].get<std::string>(),
                                       trace["output"]["bytes"].get<std::uint64_t>())});
  table.add_row({"time", fmt::format("load {}, handshake {}, call {}, total {}",
                                     milliseconds(time["load"]), milliseconds(time["handshake"]),
                                     milliseconds(time["call"]), milliseconds(time["total"]))});
  return table.render();
}

// Filled by the parser and then adjusted by the run itself: --echo and -v are folded into handler
// and log_level, and a device server's handler name replaces handler. An empty string means that a
// path or name was not given.
struct Options {
  std::string package;
  bool simulate = false;
  std::string device;  // unix:PATH[#N]: a device server's device instead of --simulate
  // Optional rather than zero by default, so that an explicit 0 can be told from an absent option
  // and refused by check_shape_options.
  std::optional<std::uint32_t> tiles;
  std::optional<std::uint64_t> memory;
  std::string call;
  std::string entry;
  std::string input;
  std::string output;
  bool echo = false;
  std::string handler;
  std::uint32_t timeout = 60;
  std::optional<std::uint32_t> startup_mark;
  bool json = false;
  std::string log_level = "off";
  bool verbose = false;
  std::string profile;   // the simulated device's cycle profile, written after the run
  std::string trace;     // trace-event JSON of the run's events
  std::string timeline;  // SVG picture of the same
};

/// `text` as the bytes of a file.
std::span<const std::uint8_t> text_bytes(const std::string& text) {
  // The view borrows the string. A temporary passed to it lasts until the end of the full
  // expression, so the write has to happen within that same expression.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Writes what `recorder` saw to the --trace and --timeline files asked for.
std::expected<void, Failure> write_pictures(const Options& options,
                                            const qel_driver::TraceRecorder& recorder) {
  // Both files are made from this one recording and so show the same events. If the trace file
  // cannot be written, the timeline is not attempted.
  const qel_driver::Recording recording = recorder.recording();
  if (!options.trace.empty()) {
    QEL_TRY(write_file(options.trace, text_bytes(qel_driver::trace_event_json(recording))));
  }
  if (!options.timeline.empty()) {
    QEL_TRY(write_file(options.timeline, text_bytes(qel_driver::timeline_svg(recording))));
  }
  return {};
}

/// Refuses a --tiles or --memory outside the shapes the simulator builds, with
/// the simulator's message, before any file is read.
std::expected<void, Failure> check_shape_options(const Options& options) {
  using qel_simdevice::SimulatedDevice;
  // Asks the simulator for its own wording by calling create with the bad value. The other
  // dimension is passed as 1, so the message concerns the option being checked.
  const auto refusal = [](std::string_view option, std::uint32_t tiles,
                          std::uint64_t memory) -> std::expected<void, Failure> {
    // Only called for a shape out of range, which `create` refuses before building anything.
    auto device = SimulatedDevice::create(tiles, static_cast<std::size_t>(memory));
    // Should the simulator accept the shape after all, the option stands and the device built here
    // is discarded.
    if (device) return {};
    return usage(fmt::format("{}: {}", option, device.error().message()));
  };
  // Zero is tested apart from the upper limit, since an unsigned count has no other value below
  // the range.
  if (options.tiles && (*options.tiles == 0 || *options.tiles > qel_simdevice::MAX_TILES)) {
    QEL_TRY(refusal("--tiles", *options.tiles, 1));
  }
  if (options.memory &&
      (*options.memory == 0 || *options.memory > qel_simdevice::MAX_TILE_MEMORY)) {
    QEL_TRY(refusal("--memory", 1, *options.memory));
  }
  return {};
}

/// The input file, which must hold exactly the `sizes.input_bytes` the call reads.
std::expected<FileBytes, Failure> read_input(const std::filesystem::path& path,
                                             const HostCall& call,
                                             const qel_driver::CallBuffers& sizes,
                                             const Context& context) {
  // Shared by the check before the read and the one after it, so both report the mismatch in the
  // same words. The text breaks the total down: 3 invocations of a 64-byte record need 192 bytes.
  const auto wrong_size = [&](std::uint64_t size) {
    return std::unexpected(file_failure(
        path, fmt::format("call {} reads {} bytes ({} of {} bytes), the file has {}", call.name,
                          sizes.input_bytes, plural(call.invocations, "invocation", "invocations"),
                          sizes.input_record, size)));
  };
  // This limit comes from the package's own numbers, so it is tested before the file is touched;
  // even a file of matching size is refused above it.
  if (sizes.input_bytes > MAX_CALL_BYTES) {
    return std::unexpected(file_failure(
        path, fmt::format("call {} reads {} bytes, more than the {} this command reads", call.name,
                          sizes.input_bytes, MAX_CALL_BYTES)));
  }
  // The size is checked first, so a wrong file is not read whole.
  std::error_code error;
  // The error_code form does not throw. If the size cannot be had, the function goes on to
  // read_file, which then either fails with its own message or yields bytes for the check after
  // it.
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (!error && size != sizes.input_bytes) return wrong_size(size);
  QEL_ASSIGN_OR_RETURN(auto file, read_file(path, sizes.input_bytes, context));
  // Needed although the size was checked before: that check is skipped when the size is
  // unavailable, and the file can change between the two steps. The call must get exactly the
  // bytes its records cover.
  if (file.bytes().size() != sizes.input_bytes) return wrong_size(file.bytes().size());
  return file;
}

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  // The parser keeps references to these fields, and the returned function reads them after
  // declare has returned, so they live on the heap and the function shares their ownership. The
  // context is held by reference and must outlive that function.
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file")->required();
  command.add_flag("--simulate", options->simulate,
                   "Run on the simulated device (the only device the tool drives so far)");
  command.add_option(
      "--tiles", options->tiles,
      "Tiles of the simulated device (default: one past the package's highest tile number)");
  command.add_option(
      "--memory", options->memory,
      "Bytes of memory per simulated tile (default: the package's largest tile image)");
  command.add_option("--call", options->call, "Host call to run")->required();
  command.add_option("--entry", options->entry, "Entry point to start (default: the first)");
  command.add_option("--input", options->input, "File of the call's input records")->required();
  command.add_option("--output", options->output, "File to write the call's output records to")
      ->required();
  auto* echo = command.add_flag("--echo", options->echo, "Same as --handler echo");
  std::string handler_help = "What serves the call's command:";
  std::vector<std::string> handler_names;
  for (const auto& [name, what] : HANDLERS) {
    handler_help += fmt::format(" {} {};", name, what);
    handler_names.emplace_back(name);
  }
  // Each handler's text ends in a semicolon; the last one becomes the full stop of the help
  // sentence.
  handler_help.back() = '.';
  // The names come from HANDLERS, so a value that passes here is one install_handler knows.
  // Excluding --echo means the shorthand never overwrites a handler the user named.
  command.add_option("--handler", options->handler, handler_help)
      ->check(CLI::IsMember(handler_names))
      ->excludes(echo);
  // Zero is refused along with anything above 86400 seconds, which is one day.
  command.add_option("--timeout", options->timeout, "Seconds the handshake and the call may take")
      ->check(CLI::Range(1u, 86400u));
  command.add_option("--startup-mark", options->startup_mark,
                     "Mark the simulated tiles reach once started (default: the package's "
                     "startup mark; another one makes the handshake wait until --timeout)");
  command.add_flag("--json", options->json, "Print one JSON document");
  std::vector<std::string> level_names;
  for (const auto& level : LOG_LEVELS) level_names.emplace_back(level.name);
  auto* verbose = command.add_flag("-v", options->verbose, "Same as --log-level debug");
  // Excluded against -v for the same reason as --handler against --echo: the run sets the level to
  // debug for -v and must not override a level that was given.
  command
      .add_option("--log-level", options->log_level,
                  "Print the driver's events from this level up on standard error, one per "
                  "line (trace, debug, info, warn, error, off; default off)")
      ->check(CLI::IsMember(level_names))
      ->excludes(verbose);

  command.add_option("--trace", options->trace,
                     "Write the run's events to this file as trace-event JSON, which trace "
                     "viewers open (also when the run fails)");
  command.add_option("--timeline", options->timeline,
                     "Draw the run's events in this file as an SVG timeline, a row per thread and "
                     "for the device (also when the run fails)");
  command.add_option("--device", options->device,
                     "Run on a device server's device, unix:PATH[#N], whose --handler serves the "
                     "call (instead of --simulate)");
  command.add_option("--profile", options->profile,
                     "Write the simulated device's cycles of the run, per tile and step, to this "
                     "file as a profile message (with --simulate; qelpkg profile shows it)");

  return [options, &context]() -> Outcome {
    // Together with the next test this leaves exactly one target, so the code below can tell a
    // server from the simulator by whether the device string is empty.
    if (!options->simulate && options->device.empty()) {
      return usage("run needs --simulate or --device unix:PATH[#N]");
    }
    if (options->simulate && !options->device.empty()) {
      return usage("run takes --simulate or --device, not both");
    }
    if (!options->profile.empty()) {
      if (!options->device.empty()) {
        return usage(
            "--profile needs --simulate: a device server's device reports no cycle counts");
      }
      if (is_standard_stream(options->profile)) {
        return usage("--profile needs a file: the standard output carries the run's report");
      }
      // The profile is written only after the run, so its path is checked now, also against the
      // package and the input file, rather than after the work is done.
      QEL_TRY(check_output(options->profile));
      QEL_TRY(check_not_input(options->package, options->profile));
      QEL_TRY(check_not_input(options->input, options->profile, "input file"));
    }
    // The shorthands are folded in before anything reads the two fields, so the rest of the run
    // looks at handler and log_level alone.
    if (options->echo) options->handler = "echo";
    if (options->verbose) options->log_level = "debug";
    // Asked for with --simulate only, since a server brings its own handler. Running without one
    // is possible but has to be requested as "none".
    if (options->simulate && options->handler.empty()) {
      return usage(
          "run needs --echo or --handler echo|checksum|none: the simulated tiles run no "
          "program that serves the call");
    }
    QEL_TRY(check_shape_options(*options));
    for (const std::string& picture : {options->trace, options->timeline}) {
      if (!picture.empty()) QEL_TRY(check_output(picture));
    }
    const std::filesystem::path package_path(options->package);
    // Loading takes a validated application.
    QEL_ASSIGN_OR_RETURN(auto package,
                         load_package(package_path, qel_package::ReadOptions{}, context));
    // The call and the entry point chosen below are references into this application, so the
    // loaded package has to stay alive until the report is built.
    const Application& app = package.app;
    const auto refuse_package = [&](std::string message) {
      return std::unexpected(file_failure(package_path, message));
    };
    // Puts the step that failed in front of the driver's message and reports it against the
    // package file.
    const auto driver_failure = [&](std::string_view stage, const DriverError& error) {
      return refuse_package(fmt::format("{}: {}", stage, error.message()));
    };

    const auto& calls = app.host_exchange.calls;
    const auto call_it = std::find_if(calls.begin(), calls.end(),
                                      [&](const HostCall& c) { return c.name == options->call; });
    if (call_it == calls.end()) {
      return refuse_package(fmt::format("no host call is named \"{}\"", options->call));
    }
    const HostCall& call = *call_it;
    const auto& entries = app.entry_points;
    // Tested before the default is taken: with an empty list begin equals end, and the failure
    // would then complain about an entry point with an empty name.
    if (entries.empty()) return refuse_package("the package has no entry point to start");
    const auto entry = options->entry.empty() ? entries.begin()
                                              : std::find_if(entries.begin(), entries.end(),
                                                             [&](const qel_package::EntryPoint& e) {
                                                               return e.name == options->entry;
                                                             });
    if (entry == entries.end()) {
      return refuse_package(fmt::format("no entry point is named \"{}\"", options->entry));
    }

    const auto sizes = qel_driver::call_buffer_sizes(call);
    if (!sizes) return driver_failure(fmt::format("call {}", call.name), sizes.error());
    QEL_ASSIGN_OR_RETURN(auto input, read_input(options->input, call, *sizes, context));
    // The output size also follows from the package's records, so it is limited before the
    // allocation below.
    if (sizes->output_bytes > MAX_CALL_BYTES) {
      return refuse_package(
          fmt::format("call {} writes {} bytes, more than the {} this command writes", call.name,
                      sizes->output_bytes, MAX_CALL_BYTES));
    }
    auto output = ZeroedBytes::allocate(static_cast<std::size_t>(sizes->output_bytes));
    if (!output) {
      return refuse_package(fmt::format("call {} writes {} bytes, more than can be allocated",
                                        call.name, sizes->output_bytes));
    }

    // The device: the package's shape unless the options give one.
    Shape shape = package_shape(app);
    // Each option replaces its own dimension only. A package that needs 10 tiles of 384 bytes, run
    // with --tiles 16, gets 16 tiles of 384 bytes.
    if (options->tiles) shape.tiles = *options->tiles;
    if (options->memory) shape.memory = *options->memory;
    // The clock starts after the package and the input are read, so reading them is not part of
    // the reported load or total time.
    const auto started = Clock::now();
    // Before the device, which reports to it until it goes.
    std::optional<qel_driver::TraceRecorder> recorder;
    // Without either option there is no recorder, and both the simulator and the run request go
    // without one.
    if (!options->trace.empty() || !options->timeline.empty()) recorder.emplace();
    std::unique_ptr<qel_driver::Transport> transport;
    // Points into the object that transport owns. Moving the unique_ptr does not move the device,
    // so the pointer stays valid as long as transport does; it stays null for a device server.
    const qel_simdevice::SimulatedDevice* simulated = nullptr;  // what --profile reads
    if (!options->device.empty()) {
      // The server's handler serves the call; the tiles learn the package's exchange.
      auto remote = qel_remote::RemoteDevice::connect(options->device);
      if (!remote) return driver_failure(options->device, remote.error());
      if (auto declared = (*remote)->set_programs(app.host_exchange); !declared) {
        return driver_failure(options->device, declared.error());
      }
      // The server's own shape replaces the one worked out above, so the report shows the device
      // that was really used. The memory of tile 0 stands for the memory per tile.
      shape = Shape{.tiles = (*remote)->tile_count(), .memory = (*remote)->tile_memory_size(0)};
      // The report prints this field, so it takes the name of the handler the server runs.
      options->handler = (*remote)->listing().handler;
      transport = std::move(*remote);
    } else {
      // The tile count can be 4294967296, one past the 32-bit range, which the bare cast would
      // turn into 0. Clamped, it reaches create as 4294967295 and is judged there as the huge
      // count it is.
      auto simulator = qel_simdevice::SimulatedDevice::create(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(shape.tiles, UINT32_MAX)),
          static_cast<std::size_t>(shape.memory));
      if (!simulator) return driver_failure("simulated device", simulator.error());
      qel_simdevice::SimulatedDevice& sim = **simulator;
      // Mark, handler and recorder are set before the device is handed over as a plain Transport,
      // through which the run then uses it.
      sim.set_startup_mark(options->startup_mark.value_or(app.host_exchange.startup_mark));
      install_handler(sim, options->handler, call);
      simulated = &sim;
      if (recorder) sim.set_events(&*recorder);
      transport = std::move(*simulator);
    }
    const auto ran_started = Clock::now();

    // The request holds views and a pointer, not copies: input, output and recorder have to
    // outlive the run, and the call's results land directly in the output buffer.
    const qel_driver::RunRequest request{.call = call.name,
                                         .entry_point = entry->name,
                                         .inputs = input.bytes(),
                                         .outputs = output->bytes(),
                                         .timeout = std::chrono::seconds(options->timeout),
                                         .events = recorder ? &*recorder : nullptr};
    // The lambda is called on the spot to bound the life of the logger: it is registered just for
    // run_application and dropped before the pictures and reports are written.
    const auto ran = [&] {
      const DriverLog log(find_level(options->log_level), context.err);
      return qel_driver::run_application(*transport, app, request);
    }();
    if (recorder) {
      // Written before the result is looked at, so a failed run leaves its pictures too. If the
      // run and the writing both fail, the run's error is the one reported.
      if (auto written = write_pictures(*options, *recorder); !written && ran) {
        return std::unexpected(std::move(written.error()));
      }
    }
    // A failed run ends here, so neither the output file nor the profile is written for it.
    if (!ran) return refuse_package(ran.error().message());
    const auto call_done = Clock::now();
    const qel_driver::RunTimes& times = ran->times;
    // Load covers everything before the tiles are attached, including creating the simulator or
    // connecting to the server. With 2 ms for that and 1, 1, 0 and 6 ms for the four driver steps,
    // it reads 10 ms.
    const auto load_time =
        (ran_started - started) + times.open + times.initialize + times.configuration + times.load;
    const auto handshake_time = times.attach + times.start + times.handshake;
    const qel_driver::CallReport& report = ran->call;

    QEL_TRY(write_file(options->output, output->bytes()));
    // The counts are read from the simulator after the run, while transport still owns it. The
    // null test covers a device server, which has no simulator to ask.
    if (simulated != nullptr && !options->profile.empty()) {
      const auto profile = qel_package::encode_profile(device_profile(simulated->cycle_counts()));
      if (!profile) return std::unexpected(package_failure(options->profile, profile.error()));
      QEL_TRY(write_file(options->profile, *profile));
    }

    // One entry per loaded tile, under the key names add_load_rows reads back when it groups the
    // tiles.
    Json tiles = Json::array();
    for (const auto& tile : ran->load.tiles) {
      tiles.push_back(
          {{"tile", tile.tile}, {"image_bytes", tile.image_bytes}, {"packets", tile.packets}});
    }
    // Built for both report forms. The handshake values are those of the package's records,
    // whereas the handler and the device's shape are those the run ended up with.
    const Json trace = {
        {"format", 1},
        {"package", options->package},
        {"device", options->device.empty()
                       ? Json{{"simulated", true}, {"tiles", shape.tiles}, {"memory", shape.memory}}
                       : Json{{"simulated", false},
                              {"address", options->device},
                              {"tiles", shape.tiles},
                              {"memory", shape.memory}}},
        {"device_config_writes", ran->device_config_writes},
        {"load", {{"tiles", std::move(tiles)}, {"packets", ran->load.packets()}}},
        {"entry_point", {{"name", entry->name}, {"command", entry->command}}},
        {"handshake",
         {{"startup_mark", app.host_exchange.startup_mark},
          {"command_page", app.host_exchange.command_page},
          {"command_offset", app.host_exchange.command_offset}}},
        {"call",
         {{"name", call.name},
          {"command", call.command},
          {"handler", options->handler},
          {"invocations", report.invocations},
          {"input_batches", report.input_batches},
          {"output_batches", report.output_batches},
          {"bytes_in", report.bytes_in},
          {"bytes_out", report.bytes_out},
          {"serialized", report.serialized}}},
        {"output", {{"path", options->output}, {"bytes", sizes->output_bytes}}},
        {"time_ns",
         {{"load", nanoseconds(load_time)},
          {"handshake", nanoseconds(handshake_time)},
          {"call", nanoseconds(report.elapsed)},
          {"total", nanoseconds(call_done - started)}}},
    };
    // Either form goes out only after the output file, and the profile if asked for, were written,
    // so a printed report means those files exist.
    if (options->json) {
      print_json(context, trace);
    } else {
      context.out << trace_text(trace);
    }
    return EXIT_OK;
  };
}

}  // namespace

// The rest of the command sits in the unnamed namespace, so the program reaches it through this
// entry: declare sets up the options, and the function it returns performs the run once they are
// parsed.
const CommandSpec RUN_COMMAND{"run", "Run one host call of a package on a simulated device",
                              declare};

}  // namespace qelpkg
