// The progress line drawn into a string at a fixed width, byte for byte.

#include "progress.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>

namespace qelpkg {
namespace {

TEST(ProgressLine, TextIsCutToTheWidthAndNeverWraps) {
  struct Case {
    unsigned percent;
    std::string label;
    unsigned columns;
    std::string line;
  };
  const std::vector<Case> cases = {
      {42, "reading app.qel", 80, "\r 42% reading app.qel\x1b[K"},
      // 12 columns: 11 characters, the last column stays free.
      {7, "reading a-long-name.qel", 12, "\r  7% readin\x1b[K"},
      {7, "reading", 13, "\r  7% reading\x1b[K"},
      // A cut counts characters and never splits one.
      {100, "\xc3\xa9\xc3\xa9\xc3\xa9", 8, "\r100% \xc3\xa9\xc3\xa9\x1b[K"},
      // Escape sequences of a file name do not reach the terminal.
      {0, "a\x1b[2Jb\n", 80, "\r  0% a?[2Jb?\x1b[K"},
      {250, "done", 80, "\r100% done\x1b[K"},
      {5, "x", 1, "\r\x1b[K"},
      {5, "x", 0, "\r\x1b[K"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_line(c.percent, c.label, c.columns), c.line) << c.label << " @" << c.columns;
  }
}

// 19 characters and the free last column.
unsigned twenty_columns() { return 20; }

TEST(ProgressLine, DrawsAboveTheThresholdOnChangesAndNeverGoesBack) {
  std::ostringstream sink;
  {
    ProgressLine line(sink, &twenty_columns, 100);
    line.begin_stage();
    line.label("reading big.qel");
    line.expect(50);
    line.advance(10);
    EXPECT_EQ(sink.str(), "") << "below the threshold";
    line.expect(150);  // 10 of 200
    line.advance(0);   // no change, no drawing
    line.advance(90);  // 100 of 200
    line.label("big.qel: decoding");
    // The decoding turns out larger: 100 of 1000 would be 10%, but the line
    // keeps 50% until the work passes it.
    line.revise(100, 900);
    line.advance(500);  // 600 of 1000
    line.end_stage();
    line.advance(1);  // a new stretch draws again
  }
  EXPECT_EQ(sink.str(),
            "\r  5% reading big.qe\x1b[K"
            "\r 50% reading big.qe\x1b[K"
            "\r 50% big.qel: decod\x1b[K"
            "\r 60% big.qel: decod\x1b[K"
            "\r\x1b[K"
            "\r 60% big.qel: decod\x1b[K"
            "\r\x1b[K");
}

TEST(ProgressLine, NothingWithoutALine) {
  std::ostringstream out;
  std::ostringstream err;
  const Context context{.out = out, .err = err, .err_is_terminal = true};
  {
    Progress progress(context, "reading", std::uint64_t{1} << 40);
    progress.update(std::uint64_t{1} << 39);
    progress.stage("decoding");
  }
  EXPECT_EQ(err.str(), "");
}

// A package read on several threads: the reader's reports carry the line
// from the stage's guess to the blob content it decoded, to 100%.
TEST(ProgressLine, ThePackageReaderDrivesTheStage) {
  qel_package::Application app;
  for (unsigned i = 0; i < 16; ++i) app.add_blob(std::vector<std::uint8_t>(4096 + i, 7));
  auto bytes = app.write(qel_package::WriteOptions{.threads = 4});
  ASSERT_TRUE(bytes.has_value());

  std::ostringstream out;
  std::ostringstream sink;
  ProgressLine line(sink, &twenty_columns, 1);
  const Context context{.out = out, .err = sink, .err_is_terminal = true, .progress = &line};
  std::string before_end;
  {
    Progress progress(context, "app", bytes->size());
    progress.stage("decoding");
    qel_package::ReadOptions options;
    options.validate = false;
    options.threads = 4;
    auto read = qel_package::Application::read(*bytes, progress.track(options));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->blobs.size(), 16U);
    before_end = sink.str();
  }
  EXPECT_TRUE(before_end.ends_with("\r100% app: decoding\x1b[K")) << before_end;
  EXPECT_EQ(sink.str(), before_end + "\r\x1b[K");
}

}  // namespace
}  // namespace qelpkg
