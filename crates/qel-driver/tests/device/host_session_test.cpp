/*
 * Checks a host session from attach to its end: the order of its steps, the data its calls move,
 * and what it refuses. Most tests take a simulator, device and application from one fixture, bring
 * the session up through the handshake and then invoke calls whose handlers run on the simulator.
 * Tests of the early steps build a session by hand instead, so that they can stop at the step in
 * question. Failures come from injected faults, missing or blocking handlers, or an altered copy
 * of the application's data, and the tests then check both the error and the state left behind.
 */
#include <qel_driver/host_session.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel_test_support.hpp>

#include <qel_driver/host_transfer.hpp>
#include <qel_driver/loader.hpp>
#include <qel_simdevice/simulated_device.hpp>

#include "device_fixtures.hpp"

namespace {

using namespace qel_driver;
using namespace qel_device_test;
using qel_package::HostCall;
using qel_simdevice::CommandContext;
using qel_simdevice::Faults;
using qel_simdevice::SimulatedDevice;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsErrorOf;
using qel_test::HoldsValue;

// Copies a page view into a vector, because std::span has no equality operator to compare it with.
Bytes bytes_of(std::span<const std::uint8_t> view) { return {view.begin(), view.end()}; }

// Adds one to every byte of every input slice, in place.
void increment_inputs(const HostCall& call, CommandContext& context) {
  for (const auto& slice : call.inputs) {
    for (auto& byte : context.slice(slice)) ++byte;
  }
}

// The outputs an identity handler gives: each input slice's bytes of each
// record at its output slice's file offset.
Bytes echoed(const HostCall& call, const Bytes& inputs, const CallBuffers& buffers) {
  // The buffer starts as zeros, so an output byte that no slice covers is expected to stay 0.
  Bytes outputs(buffers.output_bytes);
  for (std::uint64_t k = 0; k < call.invocations; ++k) {
    for (std::size_t i = 0; i < call.inputs.size(); ++i) {
      // Pairs input slice i with output slice i and takes the size from the input, so both must be
      // equally long. For "parallel" with k = 1 and i = 2, bytes 900 to 999 of the inputs go to
      // 800 to 899 of the outputs.
      std::memcpy(outputs.data() + k * buffers.output_record + call.outputs[i].file_offset,
                  inputs.data() + k * buffers.input_record + call.inputs[i].file_offset,
                  call.inputs[i].size);
    }
  }
  return outputs;
}

// A simulated device with the session application loaded and its handlers
// registered; `bring_up` runs the session up to the handshake.
struct Running {
  // The order of these members matters: the device opens on the simulator, so the simulator must
  // exist first. Destruction runs in reverse, so the session ends before the device and simulator
  // it works on.
  SimulatedDevice simulator{8, 8192, 4};
  Device device = *Device::open(simulator);
  qel_package::Application app = session_application();
  // Empty until bring_up fills it. Tests that use it must bring the session up first, and
  // resetting it ends the session while the device lives on.
  std::optional<HostSession> session;

  Running() {
    simulator.set_startup_mark(STARTUP_MARK);
    const auto& calls = app.host_exchange.calls;
    simulator.set_handler(10, qel_simdevice::echo_handler(calls[0]));
    simulator.set_handler(11, qel_simdevice::echo_handler(calls[1]));
    // The lambda holds its own copy of the call, so a test may change the application's calls
    // later without changing what this handler does.
    simulator.set_handler(12, [call = calls[2]](CommandContext& c) { increment_inputs(call, c); });
  }

  // Not part of the constructor, because googletest's fatal assertions need a function that
  // returns void. A failed assertion leaves only this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to end the test as well. It can run again after a reset, since it
  // repeats the load and builds a new session.
  void bring_up() {
    ASSERT_THAT(device.initialize(), HoldsValue());
    ASSERT_THAT(device.replay_configuration(app), HoldsValue());
    ASSERT_THAT(Loader::load(device, app), HoldsValue());
    session.emplace(device, app.host_exchange);
    ASSERT_THAT(session->attach(), HoldsValue());
    ASSERT_THAT(session->start(app.entry_points[0]), HoldsValue());
    ASSERT_THAT(session->drive_handshake(later()), HoldsValue());
  }

  // Needs a session that was brought up. The deadline is taken afresh for each call, so a slow
  // earlier call uses up none of the next one's time.
  std::expected<CallReport, DriverError> invoke(const HostCall& call, const Bytes& inputs,
                                                Bytes& outputs) {
    return session->invoke_streaming_deferred(call, inputs, outputs, later());
  }
};

TEST(HostSession, IdentityHandlerReturnsTheInputsAtTheirOutputOffsets) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  for (const auto& call :
       {running.app.host_exchange.calls[0], running.app.host_exchange.calls[1]}) {
    SCOPED_TRACE(call.name);
    const auto buffers = call_buffer_sizes(call);
    ASSERT_THAT(buffers, HoldsValue());
    EXPECT_EQ(buffers->input_record, 600u);
    // The command number seeds the pattern, so the two calls send different bytes, and results
    // left on the output page by the first would not match the second.
    const Bytes inputs = patterned(buffers->input_bytes, call.command);
    Bytes outputs(buffers->output_bytes);
    const auto report = running.invoke(call, inputs, outputs);
    ASSERT_THAT(report, HoldsValue());
    EXPECT_EQ(outputs, echoed(call, inputs, *buffers));
    EXPECT_EQ(report->invocations, call.invocations);
    EXPECT_FALSE(report->serialized);
    // A call without batch ends moves one slice per batch. "parallel" therefore counts 3 * 2 = 6
    // input batches, and "legacy" counts 2 * 6 = 12.
    const std::size_t in_batches = call.input_batch_ends.empty() ? 6 : call.input_batch_ends.size();
    const std::size_t out_batches =
        call.output_batch_ends.empty() ? 6 : call.output_batch_ends.size();
    EXPECT_EQ(report->input_batches, call.invocations * in_batches);
    EXPECT_EQ(report->output_batches, call.invocations * out_batches);
    EXPECT_EQ(report->bytes_in, call.invocations * 600u);
    EXPECT_EQ(report->bytes_out, call.invocations * 600u);
  }
}

// The handler reduces a record to one 64-bit sum, so a record mixed with bytes of its neighbour
// would change the result. Input batch end 6 puts all six slices into a single batch.
TEST(HostSession, ChecksumHandlerSeesEveryInvocationsOwnRecord) {
  Running running;
  auto call = streaming_call("checksum", 13, 4, {6}, {});
  // Replaces the six output slices by one of 8 bytes that ends exactly at the end of the 2048-byte
  // output page. An output record is now 8 bytes, which gives 32 bytes for four invocations.
  call.outputs = {{OUTPUT_PAGE, 2040, 0, 8}};
  running.simulator.set_handler(13, qel_simdevice::checksum_handler(call));
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  const Bytes inputs = patterned(4 * 600, 5);
  Bytes outputs(4 * 8);
  ASSERT_THAT(running.invoke(call, inputs, outputs), HoldsValue());
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint64_t sum = 0, got = 0;
    for (std::size_t i = 0; i < 600; ++i) sum += inputs[k * 600 + i];
    std::memcpy(&got, outputs.data() + k * 8, 8);
    EXPECT_EQ(got, sum) << "invocation " << k;
  }
}

TEST(HostSession, SerializesExactlyTheCallsThatReuseStorage) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  for (const auto& call : running.app.host_exchange.calls) {
    SCOPED_TRACE(call.name);
    const auto buffers = call_buffer_sizes(call);
    ASSERT_THAT(buffers, HoldsValue());
    const Bytes inputs = patterned(buffers->input_bytes, 3);
    Bytes outputs(buffers->output_bytes);
    const auto report = running.invoke(call, inputs, outputs);
    ASSERT_THAT(report, HoldsValue());
    // The report must agree with the predicate for each call. The identity test pins the value to
    // false for the first two calls, and the assertion below pins the predicate to true for the
    // in-place one.
    EXPECT_EQ(report->serialized, host_call_reuses_storage(call));
  }
  // In place, the next invocation's inputs overwrite this one's outputs: only
  // a strictly serialized call returns every invocation's own result.
  const HostCall& in_place = running.app.host_exchange.calls[2];
  ASSERT_TRUE(host_call_reuses_storage(in_place));
  // Four slices of 64 bytes make a record of 256 bytes, and there are three invocations. The
  // pattern stays at or below 251, so adding one does not wrap a byte to 0.
  const Bytes inputs = patterned(3 * 256, 8);
  Bytes outputs(3 * 256);
  ASSERT_THAT(running.invoke(in_place, inputs, outputs), HoldsValue());
  Bytes expected = inputs;
  for (auto& byte : expected) ++byte;
  EXPECT_EQ(outputs, expected);
}

TEST(HostSession, StalledCommandTimesOutAndStopsTheSession) {
  Running running;
  // Only command 10 stalls, so the handshake in bring_up still completes.
  running.simulator.inject(Faults{.stall_command = 10});
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  const HostCall& call = running.app.host_exchange.calls[0];
  const Bytes inputs(3 * 600, 1);
  Bytes outputs(3 * 600);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THAT(running.session->invoke_streaming_deferred(call, inputs, outputs, soon()),
              HoldsErrorContaining("command 10 not served by the deadline"));
  // The deadline ends the wait: a call that waited for the stalled command
  // would never return (the bound is far above the deadline, so a loaded
  // machine or a sanitizer does not fail it).
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  // Command 11 has a working handler and is not stalled; it is refused because the earlier timeout
  // stopped the session as a whole.
  EXPECT_THAT(running.invoke(running.app.host_exchange.calls[1], inputs, outputs),
              HoldsErrorContaining("stopped by a command the device did not finish"));
}

// A handler that never returns in time: every wait on the device gives up
// at its deadline, the device is lost until a reset succeeds, and the
// session's end neither waits on it nor frees pages it may still write.
TEST(HostSession, AHandlerThatDoesNotReturnLosesTheDeviceUntilAReset) {
  Running running;
  std::latch release(1);
  // Takes the place of the echo handler that the fixture registered for command 10. The latch lets
  // the test decide when the handler returns, so the checks in between do not depend on timing.
  running.simulator.set_handler(10, [&release](CommandContext& context) {
    release.wait();
    std::memset(context.page(OUTPUT_PAGE).data(), 0xab, 16);  // after the session gave up
  });
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  const HostCall& call = running.app.host_exchange.calls[0];
  const Bytes inputs(3 * 600, 1);
  Bytes outputs(3 * 600);
  EXPECT_THAT(running.session->invoke_streaming_deferred(call, inputs, outputs, soon()),
              HoldsErrorOf<DriverError::Timeout>());
  EXPECT_TRUE(running.device.lost());
  // Loading and replaying configuration are both refused while the device is lost, even though the
  // application itself is valid.
  EXPECT_THAT(Loader::load(running.device, running.app),
              HoldsErrorContaining("load: the device is lost after an operation timed out"));
  EXPECT_THAT(running.device.replay_configuration(running.app),
              HoldsErrorContaining("the device is lost"));
  running.session.reset();  // returns at once; the device keeps the pages it may write
  // The handler is still blocked on the latch, so this reset cannot finish in its 50 ms, and a
  // failed reset must leave the device lost.
  EXPECT_THAT(running.device.initialize(soon()),
              HoldsErrorContaining("reset not done by the deadline"));
  EXPECT_TRUE(running.device.lost());

  release.count_down();  // the handler writes the pages the session let go of
  // With the latch open the handler can return, so a reset with a long deadline succeeds and makes
  // the device usable again.
  ASSERT_THAT(running.device.initialize(later()), HoldsValue());
  EXPECT_FALSE(running.device.lost());
  // The old handler would no longer block, but it writes 0xab bytes and echoes nothing, so it has
  // to be replaced before the call is repeated.
  running.simulator.set_handler(10, qel_simdevice::echo_handler(call));
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  const auto buffers = call_buffer_sizes(call);
  ASSERT_TRUE(buffers.has_value());
  const Bytes patterned_inputs = patterned(buffers->input_bytes);
  Bytes echoed_outputs(buffers->output_bytes);
  ASSERT_THAT(running.invoke(call, patterned_inputs, echoed_outputs), HoldsValue());
  EXPECT_EQ(echoed_outputs, echoed(call, patterned_inputs, *buffers));
}

TEST(HostSession, TileExceptionStopsTheCallWithItsDecodedKind) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  // A copy, so the application's own call keeps its command.
  auto call = running.app.host_exchange.calls[0];
  call.command = 99;  // no handler
  const Bytes inputs(3 * 600, 1);
  Bytes outputs(3 * 600);
  EXPECT_THAT(
      running.invoke(call, inputs, outputs),
      HoldsErrorContaining(
          "tile 3 raised InvalidInstruction (TEXCPT_INVALID_INSTR), status word 0x000000c0"));
  // Bringing the session up adds nothing to this count, so 1 stands for the first of the three
  // invocations, the one that raised the exception.
  EXPECT_EQ(running.simulator.doorbells_served(), 1u) << "no second invocation";
}

// All cases share one session that is ready. A refused call must leave it ready, or the next case
// would get an error about the session's state and not its own message.
TEST(HostSession, BadCallsAreRefusedBeforeAnythingMoves) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  const HostCall good = running.app.host_exchange.calls[0];
  struct Case {
    std::string_view name;
    HostCall call;
    std::size_t input_bytes;
    std::string_view message;
  };
  // Each entry starts as a copy of the valid call, and the line after it spoils one field through
  // back(). The first entry keeps the call intact and is one byte short of 3 * 600 = 1800.
  std::vector<Case> cases;
  cases.push_back({"short input", good, 1799,
                   "needs 1800 input and 1800 output bytes (3 invocations), got 1799"});
  cases.push_back({"unattached page", good, 1800, "input slice 2: page 9 is not attached"});
  cases.back().call.inputs[2].page = 9;
  // The slice would cover offsets 1950 to 2050, two bytes more than the page holds.
  cases.push_back({"past its page", good, 1800,
                   "output slice 5: 100 bytes at offset 1950 run past page 3 of size 2048"});
  cases.back().call.outputs[5].page_offset = 1950;
  // Batch ends are exclusive slice indices: {2, 7} means batches 0..2 and 2..7, and the second
  // runs past slice 6.
  cases.push_back({"batch past slices", good, 1800, "input batch 1 is 2..7, outside its 6 slices"});
  cases.back().call.input_batch_ends = {2, 7};
  // Ends {3, 5} stay within range but leave the last slice in no batch, so its bytes would never
  // be moved.
  cases.push_back({"uncovered slices", good, 1800, "output batches end at slice 5 of 6"});
  cases.back().call.output_batch_ends = {3, 5};
  // The largest 64-bit offset plus 100 wraps around, so no record size exists to compare the
  // buffers with. The empty input shows that the overflow is reported and not a size mismatch.
  cases.push_back({"record overflow", good, 0, "file offset plus size does not fit in 64 bits"});
  cases.back().call.inputs[0].file_offset = ~std::uint64_t{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes inputs(c.input_bytes, 1);
    // The fill value differs from the zeros on the pages, so even a copy of untouched page bytes
    // into the outputs would be noticed.
    Bytes outputs(1800, 0xAA);
    EXPECT_THAT(running.invoke(c.call, inputs, outputs),
                HoldsErrorContaining(std::string(c.message)));
    EXPECT_EQ(outputs, Bytes(1800, 0xAA));
    EXPECT_EQ(running.simulator.doorbells_served(), 0u);
    EXPECT_EQ(bytes_of(running.session->page(INPUT_PAGE)), Bytes(1024, 0)) << "nothing staged";
  }
}

// Calls the steps too early or twice and expects each refusal to leave the state as it was: after
// a refused start the attach works, and after the later refusals start still succeeds.
TEST(HostSession, StepsRunInTheirOrder) {
  Running running;
  ASSERT_THAT(Loader::load(running.device, running.app), HoldsValue());
  HostSession session(running.device, running.app.host_exchange);
  const Bytes none;
  Bytes out;
  EXPECT_THAT(
      session.start(running.app.entry_points[0]),
      HoldsErrorContaining("start needs a session that is attached, but it is not attached"));
  ASSERT_THAT(session.attach(), HoldsValue());
  EXPECT_THAT(session.attach(), HoldsErrorOf<DriverError::Invalid>());
  EXPECT_THAT(session.drive_handshake(soon()),
              HoldsErrorContaining("needs a session that is started"));
  // Both buffers are empty, which does not fit this call, yet the error names the session's state:
  // the state is checked before the sizes.
  EXPECT_THAT(
      session.invoke_streaming_deferred(running.app.host_exchange.calls[0], none, out, soon()),
      HoldsErrorContaining("needs a session that is ready, but it is attached"));
  ASSERT_THAT(session.start(running.app.entry_points[0]), HoldsValue());
  EXPECT_EQ(session.page(COMMAND_PAGE).size(), 64u);
}

// Attach and start succeed in both cases; the fault or the bad offset comes to light in the
// handshake. A 4-byte word at offset 61 would end at 65, past the 64-byte command page.
TEST(HostSession, HandshakeWaitsForTheStartupMarkAndACommandWord) {
  struct Case {
    std::string_view name;
    std::uint64_t command_offset;
    bool never_reach_marks;
    std::string_view message;
  };
  const Case cases[] = {
      {"no startup mark", 8, true, "mark 77 not reached by the deadline"},
      {"no room for the word", 61, false,
       "command offset 61 leaves no room for a 4-byte command word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running running;
    running.app.host_exchange.command_offset = c.command_offset;
    running.simulator.inject(Faults{.never_reach_marks = c.never_reach_marks});
    ASSERT_THAT(Loader::load(running.device, running.app), HoldsValue());
    HostSession session(running.device, running.app.host_exchange);
    ASSERT_THAT(session.attach(), HoldsValue());
    ASSERT_THAT(session.start(running.app.entry_points[0]), HoldsValue());
    EXPECT_THAT(session.drive_handshake(soon()), HoldsErrorContaining(std::string(c.message)));
  }
}

TEST(HostSession, RefusesACommandWordInsideASlice) {
  struct Case {
    std::string_view name;
    qel_package::HostSlice slice;
    bool input;
    std::string_view message;  // empty: accepted
  };
  const Case cases[] = {
      {"input across the word",
       {COMMAND_PAGE, 0, 0, 16},
       true,
       "the command word at offset 8 of page 1 lies inside input slice 6 of call \\\"legacy\\\" "
       "(offsets 0..16)"},
      {"output on its last byte",
       {COMMAND_PAGE, 11, 0, 1},
       false,
       "lies inside output slice 6 of call \\\"legacy\\\" (offsets 11..12)"},
      {"ends where the word begins", {COMMAND_PAGE, 0, 0, 8}, true, ""},
      {"begins where the word ends", {COMMAND_PAGE, 12, 0, 8}, false, ""},
      {"another page", {INPUT_PAGE, 8, 0, 4}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running running;
    // The slice is appended to "legacy", which already has six on each side, so the messages call
    // it slice 6. The change is made before the session is built, and the call is never invoked:
    // the handshake alone must find the conflict.
    auto& call = running.app.host_exchange.calls[1];
    (c.input ? call.inputs : call.outputs).push_back(c.slice);
    ASSERT_THAT(Loader::load(running.device, running.app), HoldsValue());
    HostSession session(running.device, running.app.host_exchange);
    ASSERT_THAT(session.attach(), HoldsValue());
    ASSERT_THAT(session.start(running.app.entry_points[0]), HoldsValue());
    if (c.message.empty()) {
      EXPECT_THAT(session.drive_handshake(later()), HoldsValue());
    } else {
      EXPECT_THAT(session.drive_handshake(later()), HoldsErrorContaining(std::string(c.message)));
    }
  }
}

TEST(HostSession, OneSessionPerDeviceAndEachWithdrawsOnlyItsOwnPages) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  const HostCall& call = running.app.host_exchange.calls[0];
  const auto buffers = call_buffer_sizes(call);
  ASSERT_TRUE(buffers.has_value());
  const Bytes inputs = patterned(buffers->input_bytes);
  Bytes outputs(buffers->output_bytes);
  {
    // Building a second session for the same device is allowed; the refusal comes from attach, and
    // the refused session has no pages to show.
    HostSession second(running.device, running.app.host_exchange);
    EXPECT_THAT(second.attach(), HoldsErrorContaining("the device has a host session already"));
    EXPECT_TRUE(second.page(COMMAND_PAGE).empty());
  }  // the refused session ends here and must leave the first one's pages
  // The first session must still work after the second one's destructor has run. Had that
  // withdrawn pages by number, this call would fail, since both sessions use the same page
  // numbers.
  ASSERT_THAT(running.invoke(call, inputs, outputs), HoldsValue());
  EXPECT_EQ(outputs, echoed(call, inputs, *buffers));
  running.session.reset();
  HostSession next(running.device, running.app.host_exchange);
  EXPECT_THAT(next.attach(), HoldsValue()) << "the ended session gave the device back";
}

TEST(HostSession, AttachRefusesABadAttachOrderOrPage) {
  Running running;
  struct Case {
    std::vector<std::uint32_t> order;
    std::uint64_t input_page_size;
    std::string_view message;
  };
  // The size applies to the input page. In the last case page 1 is valid and comes first in the
  // order, so the check for an empty page 1 also covers an attach that fails partway.
  const Case cases[] = {
      {{1, 2, 1}, 1024, "attach order names page 1 twice"},
      {{1, 6}, 1024, "attach order names page 6, which is no host page"},
      {{1, 2}, MAX_HOST_PAGE_SIZE + 1, "host page 2 of 1099511627777 bytes is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Works on a copy, so one case's changes do not carry over to the next. A refused attach must
    // also leave the device free, or the following case would be told that a session exists
    // already.
    auto exchange = running.app.host_exchange;
    exchange.attach_order = c.order;
    // Index 1 is the position in the page list, which holds the input page, number 2.
    exchange.pages[1].size = c.input_page_size;
    HostSession session(running.device, exchange);
    EXPECT_THAT(session.attach(), HoldsErrorContaining(std::string(c.message)));
    EXPECT_TRUE(session.page(1).empty());
  }
}

// Host writes and commands share one queue in the order they were added. A write takes effect with
// the next doorbell behind it, so the handler sees the writes queued before its command and none
// queued after it.
TEST(HostSession, DriveRingsQueuedDoorbellsAfterTheirHostWrites) {
  Running running;
  // Command 20 copies bytes 0..3 of the input page to the output page.
  running.simulator.set_handler(20, [](CommandContext& c) {
    std::memcpy(c.page(OUTPUT_PAGE).data(), c.page(INPUT_PAGE).data(), 3);
  });
  ASSERT_NO_FATAL_FAILURE(running.bring_up());
  HostSession& session = *running.session;
  const Bytes written{4, 5, 6};
  ASSERT_THAT(session.delay_host_write(INPUT_PAGE, 0, written), HoldsValue());
  EXPECT_EQ(session.page(INPUT_PAGE)[0], 0) << "held until the doorbell";
  session.queue_command(20);
  // No command follows this write yet, so the drive below finishes with the write still in the
  // queue.
  ASSERT_THAT(session.delay_host_write(INPUT_PAGE, 8, written), HoldsValue());
  const auto report = session.drive(later());
  ASSERT_THAT(report, HoldsValue());
  EXPECT_EQ(report->commands, 1u);
  EXPECT_EQ(report->host_writes, 1u);
  EXPECT_EQ(Bytes(session.page(OUTPUT_PAGE).begin(), session.page(OUTPUT_PAGE).begin() + 3),
            written);
  EXPECT_EQ(session.page(INPUT_PAGE)[8], 0) << "the later write waits for the next doorbell";
  EXPECT_EQ(session.queued_work(), 1u);

  // The queue now holds the write to offset 8, command 21 and command 20. The drive applies the
  // write and fails at command 21, so two items remain.
  session.queue_command(21);  // no handler: the tile raises an exception
  session.queue_command(20);
  EXPECT_THAT(session.drive(later()), HoldsErrorContaining("raised InvalidInstruction"));
  EXPECT_EQ(session.page(INPUT_PAGE)[8], 4) << "applied with the failing doorbell";
  EXPECT_EQ(session.queued_work(), 2u) << "the failed command and the one behind it stay queued";

  // Bad writes are refused when they are queued, not when they would be applied: three bytes at
  // offset 1022 would end at 1025, one past the page.
  EXPECT_THAT(session.delay_host_write(INPUT_PAGE, 1022, written),
              HoldsErrorContaining("runs past page 2 of size 1024"));
  EXPECT_THAT(session.delay_host_write(9, 0, written),
              HoldsErrorContaining("page 9, which is not attached"));
}

}  // namespace
