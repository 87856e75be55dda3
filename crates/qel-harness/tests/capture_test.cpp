// Output capture: where the console streams and the print functions go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include <qel_harness/assert.hpp>
#include <qel_harness/print.hpp>
#include <qel_harness/spawn.hpp>

#include "report/output.hpp"
#include "report_sink.hpp"
#include "run/capture.hpp"

namespace {

namespace detail = qel_harness::detail;

// The null third member leaves the context without panic settings; a test that needs them sets
// them itself.
detail::ThreadContext capturing_context() {
  return {"tests::x", std::make_shared<detail::CaptureBuffer>(), nullptr, {}};
}

TEST(Capture, StreamsAndPrintsGoToTheRunningChecksBuffer) {
  auto context = capturing_context();
  {
    const detail::StreamRedirect redirect;
    const detail::ContextScope scope(&context);
    std::cout << "out " << 1 << '\n';
    std::cerr << "err\n";
    std::clog << "log\n";
    qel_harness::print("print {}\n", 2);
    qel_harness::eprintln("eprint");
  }
  // One buffer takes both output and error text, so the five writes appear in program order;
  // `eprintln` adds its own newline.
  EXPECT_EQ(context.capture->take(), "out 1\nerr\nlog\nprint 2\neprint\n");
  // The first `take` emptied the buffer.
  EXPECT_EQ(context.capture->take(), "");
}

TEST(Capture, WithoutACaptureWritesGoToTheDescriptor) {
  MemoryFile file;
  // Descriptor 1 belongs to the whole test process, so it is kept here and put back before the
  // result is checked.
  const int saved = ::dup(1);
  ASSERT_EQ(::dup2(file.fd(), 1), 1);
  {
    const detail::StreamRedirect redirect;
    std::cout << "straight";
    qel_harness::print(" through");
  }
  ::dup2(saved, 1);
  ::close(saved);
  // Checked after the restore, so that a failure message goes to the real output and not into the
  // file.
  EXPECT_EQ(file.contents(), "straight through");
}

TEST(Capture, SpawnedThreadsInheritTheCapture) {
  auto context = capturing_context();
  {
    // No stream redirect is needed here: the print functions find the capture through the context.
    const detail::ContextScope scope(&context);
    auto worker = qel_harness::spawn([] { qel_harness::print("from the worker\n"); });
    // Joining before the next print fixes the order of the two lines.
    worker.join();
    qel_harness::print("after\n");
  }
  EXPECT_EQ(context.capture->take(), "from the worker\nafter\n");
}

// The failure shows up twice: `join` rethrows it here, and its report lands in the capture the
// worker inherited.
TEST(Capture, AFailureInASpawnedThreadReachesTheJoiner) {
  auto context = capturing_context();
  const detail::ContextScope scope(&context);
  auto worker = qel_harness::spawn([] { QEL_ASSERT_EQ(1, 2); });
  try {
    worker.join();
    FAIL() << "join did not rethrow";
  } catch (const qel_harness::Panic& failure) {
    EXPECT_EQ(failure.message(), "assertion `left == right` failed\n  left: 1\n right: 2");
  }
  const std::string output = context.capture->take();
  EXPECT_NE(output.find("\nthread '<unnamed>' ("), std::string::npos) << output;
}

TEST(FailureReport, HintOnlyWithTheFirstReportOfARun) {
  auto context = capturing_context();
  // Both failures below share this object, as the checks of one run do.
  context.panics = std::make_shared<detail::PanicSettings>();
  const detail::ContextScope scope(&context);
  for (int i = 0; i < 2; ++i) {
    try {
      qel_harness::panic("stop " + std::to_string(i));
    } catch (const qel_harness::Panic&) {
    }
  }
  const std::string output = context.capture->take();
  const std::string first = "\nthread 'tests::x' (" + std::to_string(::gettid()) + ") panicked at ";
  EXPECT_TRUE(output.starts_with(first)) << output;
  // The pattern runs from the end of the first report into the start of the second, which pins the
  // hint between them.
  EXPECT_NE(output.find(":\nstop 0\nnote: run with `QEL_BACKTRACE=1` environment variable to "
                        "display a backtrace\n\nthread 'tests::x' ("),
            std::string::npos)
      << output;
  // The output stops right after the second message, so no hint follows it.
  EXPECT_TRUE(output.ends_with(":\nstop 1\n")) << output;
}

TEST(Output, ReportsTheErrorOfAClosedPipe) {
  // With the default action, the write to the closed pipe would kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  detail::Output out(pipe_fds[1]);
  const auto written = out.write_flushed("lost");
  ::close(pipe_fds[1]);
  ASSERT_FALSE(written.has_value());
  // The write end is closed by now too, so a flush that still held the bytes would fail.
  EXPECT_EQ(written.error(), std::error_code(EPIPE, std::system_category()));
  // The bytes that failed are dropped, not written again by the next flush.
  EXPECT_TRUE(out.flush().has_value());
}

}  // namespace
