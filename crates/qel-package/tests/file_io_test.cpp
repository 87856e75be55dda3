// Package files on disk: replacing a file leaves nothing behind when the
// writer is killed (or the next write removes what it left), keeps the mode
// and the symbolic links of what it replaces, and reading and writing refuse
// what is not a regular file without blocking.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qel_package/file_replace.hpp>
#include <qel_package/package_file.hpp>

#include "files/detail/file_io.hpp"
#include "message_fixtures.hpp"
#include "qel_test_support.hpp"
#include "sample_application.hpp"
#include "temp_dir.hpp"

namespace qel_package {
namespace {

namespace fs = std::filesystem;
using qel_package_test::noise;
using qel_package_test::sample_application;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsErrorOf;
using qel_test::HoldsValue;

using qel_package_tests::TempDir;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Waits for `child` and returns the signal that ended it, or 0.
int killing_signal(pid_t child) {
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

const detail::ReplaceOptions UNNAMED{.unnamed_temporary = true, .before_rename = {}};
const detail::ReplaceOptions NAMED{.unnamed_temporary = false, .before_rename = {}};

// A child process that is killed and reaped when it goes, unless it was
// waited for: a failed assertion must not leave a stopped child behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Waits until it ends and returns its status.
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// `options` with `step` run just before the rename.
detail::ReplaceOptions stopping_at_rename(const detail::ReplaceOptions& options,
                                          std::function<void()> step) {
  detail::ReplaceOptions stopping = options;
  stopping.before_rename = std::move(step);
  return stopping;
}

// The name a temporary file of `target` gets from the writer `pid`, up to its
// random part.
std::string temporary_of(const std::string& target, pid_t pid) {
  return fmt::format(".{}.tmp-{:x}-", target, static_cast<unsigned>(pid));
}

// Killed at any point of its writes, a writer leaves complete packages and
// nothing else: its temporary file has no name until it is whole.
TEST(PackageFileOnDisk, KilledWriterLeavesNoTemporaryFile) {
  const TempDir dir;
  Application app = sample_application();
  app.add_blob(noise(std::size_t{8} << 20, 11));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    for (int i = 0;; ++i) {
      if (!app.write(dir.path() / ("p" + std::to_string(i) + ".qel"))) _exit(1);
      if (i == 0 && ::write(pipe_ends[1], "w", 1) != 1) _exit(2);
    }
  }
  ::close(pipe_ends[1]);
  char started = 0;
  ASSERT_EQ(::read(pipe_ends[0], &started, 1), 1);  // one write done, the next under way
  ::close(pipe_ends[0]);
  ::usleep(30'000);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(killing_signal(child), SIGKILL);

  const auto entries = dir.entries();
  ASSERT_FALSE(entries.empty());
  for (const std::string& name : entries) {
    SCOPED_TRACE(name);
    EXPECT_NE(name.front(), '.');
    EXPECT_THAT(Application::read(dir.path() / name), HoldsValue());
  }
}

// SIGXFSZ under a file size limit kills the writer in the middle of
// writing; the old file stays as it was, alone in its directory.
TEST(PackageFileOnDisk, WriterKilledByTheFileSizeLimitLeavesTheOldFile) {
  const TempDir dir;
  const fs::path path = dir.path() / "app.qel";
  ASSERT_THAT(sample_application().write(path), HoldsValue());
  const auto old_bytes = file_bytes(path);
  Application big = sample_application();
  big.add_blob(noise(64 * 1024, 7));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{.rlim_cur = 16 * 1024, .rlim_max = 16 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    static_cast<void>(big.write(path));
    _exit(1);
  }
  EXPECT_EQ(killing_signal(child), SIGXFSZ);
  EXPECT_EQ(file_bytes(path), old_bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.qel"});
}

// Both kinds of temporary file: the mode of an existing file stays, a new
// file gets the usual mode less the umask, and nothing else is left.
TEST(PackageFileOnDisk, ReplacingKeepsTheModeOfTheFile) {
  const mode_t umask_now = ::umask(022);
  const std::vector<std::uint8_t> first = {1, 2, 3, 4}, second = {5, 6, 7, 8};
  for (const auto* options : {&UNNAMED, &NAMED}) {
    SCOPED_TRACE(options->unnamed_temporary ? "unnamed temporary" : "named temporary");
    const TempDir dir;
    const fs::path path = dir.path() / "app.qel";
    ASSERT_THAT(detail::replace_file(path, first, *options), HoldsValue());
    EXPECT_EQ(mode_of(path), 0644u);
    for (const mode_t mode : {0600u, 0640u, 0755u}) {
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      ASSERT_THAT(detail::replace_file(path, second, *options), HoldsValue());
      EXPECT_EQ(mode_of(path), mode);
      EXPECT_EQ(file_bytes(path), second);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.qel"});
  }
  ::umask(umask_now);
}

// A link stays a link, through a chain of a relative and an absolute one;
// the file at the end of it is replaced, or made when it does not exist.
TEST(PackageFileOnDisk, WritingThroughASymbolicLinkReplacesItsTarget) {
  const TempDir dir;
  fs::create_directory(dir.path() / "store");
  const fs::path target = dir.path() / "store" / "app.qel";
  fs::create_symlink("store/app.qel", dir.path() / "near");
  fs::create_symlink(dir.path() / "near", dir.path() / "far");

  const Application app = sample_application();
  ASSERT_THAT(app.write(dir.path() / "far"), HoldsValue());  // the target does not exist yet
  EXPECT_THAT(Application::read(target), HoldsValue());
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);

  Application changed = sample_application();
  changed.compiler_version = "qelc 5";
  ASSERT_THAT(changed.write(dir.path() / "far"), HoldsValue());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "far"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "near"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "near"), fs::path("store/app.qel"));
  auto read = Application::read(target);
  ASSERT_THAT(read, HoldsValue());
  EXPECT_EQ(read->compiler_version, "qelc 5");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"far", "near", "store"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "store"), fs::directory_iterator()),
            1);

  fs::create_symlink("loop", dir.path() / "loop");
  EXPECT_THAT(app.write(dir.path() / "loop"), HoldsErrorContaining("FilesystemLoop"));
}

// The public form that tools use for their other outputs behaves as the
// package writer's: any bytes, through a link, the mode kept, nothing left.
TEST(PackageFileOnDisk, PublicReplaceFileWritesAnyBytesAsThePackageWriterDoes) {
  const TempDir dir;
  const fs::path target = dir.path() / "image.bin";
  const std::vector<std::uint8_t> old_bytes = {1, 2, 3}, new_bytes = {9, 8, 7, 6, 5};
  ASSERT_THAT(replace_file(target, old_bytes), HoldsValue());
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink("image.bin", dir.path() / "link");
  ASSERT_THAT(replace_file(dir.path() / "link", new_bytes), HoldsValue());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(file_bytes(target), new_bytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"image.bin", "link"}));
  EXPECT_THAT(replace_file(dir.path() / "no" / "dir" / "x", new_bytes),
              HoldsErrorContaining("NotFound"));
}

// A directory, a FIFO or a device at the path stays what it is, also behind a
// link: renaming over it put a regular file in its place, so a root user who
// wrote an output to /dev/null replaced the system's. The refusal is an I/O
// failure of the output, not a fault of the application written.
TEST(PackageFileOnDisk, WritingLeavesWhatIsNotARegularFileAsItIs) {
  const TempDir dir;
  const fs::path fifo = dir.path() / "fifo", directory = dir.path() / "directory";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  fs::create_directory(directory);
  fs::create_symlink("fifo", dir.path() / "link");
  struct Case {
    fs::path path, target;
    std::string_view kind;
  };
  std::vector<Case> cases = {{directory, directory, "IsADirectory"},
                             {fifo, fifo, "InvalidInput"},
                             {dir.path() / "link", fifo, "InvalidInput"}};
  const fs::path device = dir.path() / "null";
  // A device node takes a privilege that the tests may lack.
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  if (have_device) cases.push_back({device, device, "InvalidInput"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::string text = "package path " + c.target.string() + " is not a regular file";
    for (const auto& written : {replace_file(c.path, std::vector<std::uint8_t>{1, 2, 3}),
                                sample_application().write(c.path)}) {
      EXPECT_THAT(written, HoldsErrorOf<PackageError::Io>());
      EXPECT_THAT(written, HoldsErrorContaining(std::string(c.kind)));
      ASSERT_FALSE(written.has_value());
      EXPECT_THAT(written.error().message(), ::testing::StartsWith("package I/O error: " + text +
                                                                   ", so it is not replaced: "));
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_empty(directory));
  if (have_device) {
    EXPECT_TRUE(fs::is_character_file(device));
  }
  EXPECT_EQ(dir.entries().size(), have_device ? 4u : 3u);
}

// A writer killed between naming its temporary file and renaming it over an
// existing target leaves that file, whole, under a name that says whose it
// is; the next write of the target removes it. New targets through a named
// temporary leave the same.
TEST(PackageFileOnDisk, NextWriteRemovesWhatAWriterKilledBeforeItsRenameLeft) {
  const std::vector<std::uint8_t> old_bytes = {1, 2, 3}, new_bytes = {4, 5, 6, 7};
  struct Case {
    std::string_view name;
    const detail::ReplaceOptions* options;
    bool target_exists;
  };
  const Case cases[] = {{"unnamed temporary over a file", &UNNAMED, true},
                        {"named temporary over a file", &NAMED, true},
                        {"named temporary for a new file", &NAMED, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path target = dir.path() / "app.qel";
    if (c.target_exists) {
      ASSERT_THAT(detail::replace_file(target, old_bytes), HoldsValue());
    }
    const auto killed = stopping_at_rename(*c.options, [] { ::raise(SIGKILL); });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static_cast<void>(detail::replace_file(target, new_bytes, killed));
      _exit(1);
    }
    ASSERT_EQ(killing_signal(child), SIGKILL);
    const auto left = dir.entries();
    ASSERT_EQ(left.size(), c.target_exists ? 2u : 1u);
    EXPECT_THAT(left.front(), ::testing::StartsWith(temporary_of("app.qel", child)));
    EXPECT_EQ(file_bytes(dir.path() / left.front()), new_bytes);
    if (c.target_exists) {
      EXPECT_EQ(file_bytes(target), old_bytes);
    }

    ASSERT_THAT(detail::replace_file(target, old_bytes, *c.options), HoldsValue());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.qel"});
    EXPECT_EQ(file_bytes(target), old_bytes);
  }
}

// A writer stopped just before its rename still runs and holds its
// temporary file: another write of the target leaves that file alone, and
// the stopped writer completes when it goes on.
TEST(PackageFileOnDisk, AWriteLeavesTheTemporaryFileOfAWriterThatStillRuns) {
  const std::vector<std::uint8_t> parent_bytes = {1, 2, 3}, child_bytes = {4, 5, 6, 7};
  for (const auto* options : {&UNNAMED, &NAMED}) {
    SCOPED_TRACE(options->unnamed_temporary ? "unnamed temporary" : "named temporary");
    const TempDir dir;
    const fs::path target = dir.path() / "app.qel";
    ASSERT_THAT(detail::replace_file(target, parent_bytes), HoldsValue());
    const auto stopped = stopping_at_rename(*options, [] { ::raise(SIGSTOP); });
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(detail::replace_file(target, child_bytes, stopped) ? 0 : 1);
    Child child(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));

    EXPECT_THAT(detail::replace_file(target, parent_bytes, *options), HoldsValue());
    const auto entries = dir.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_THAT(entries.front(), ::testing::StartsWith(temporary_of("app.qel", pid)));

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file_bytes(target), child_bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.qel"});
  }
}

// Only what a writer of the same target left, of a process that is gone, is
// removed: the process id of a running process (or of one that took a dead
// writer's id) keeps a file, and so do other targets' files, names of
// another form and what is not a regular file.
TEST(PackageFileOnDisk, AWriteRemovesOnlyLeftoversOfGoneWritersOfItsTarget) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);

  const TempDir dir;
  const fs::path target = dir.path() / "app.qel";
  ASSERT_THAT(detail::replace_file(target, std::vector<std::uint8_t>{1}), HoldsValue());
  const std::string removed = temporary_of("app.qel", gone) + "0123456789abcdef";
  const std::vector<std::string> kept = {
      temporary_of("app.qel", ::getpid()) + "0123456789abcdef",  // a running process
      temporary_of("other.qel", gone) + "0123456789abcdef",      // another target
      ".app.qel.tmp-0123456789abcdef",                           // no process id
      temporary_of("app.qel", gone) + "0123456789abcde",         // a short random part
      temporary_of("app.qel", gone) + "0123456789ABCDEF",        // not as the writer names
  };
  for (const std::string& name : kept) std::ofstream(dir.path() / name) << "x";
  std::ofstream(dir.path() / removed) << "x";
  const std::string directory = temporary_of("app.qel", gone) + "fedcba9876543210";
  fs::create_directory(dir.path() / directory);

  ASSERT_THAT(detail::replace_file(target, std::vector<std::uint8_t>{2}), HoldsValue());
  std::vector<std::string> expected = kept;
  expected.push_back(directory);
  expected.push_back("app.qel");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
}

// Without /proc an unnamed temporary file can be linked into place only with
// a privilege that an ordinary user lacks; the writer then takes a named
// temporary instead of failing every write. The child drops /proc in a
// mount namespace of its own and writes as an unprivileged user.
TEST(PackageFileOnDisk, WritingWithoutProcFallsBackToANamedTemporary) {
  const TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const fs::path existing = dir.path() / "old.qel";
  ASSERT_THAT(detail::replace_file(existing, std::vector<std::uint8_t>{1, 2}), HoldsValue());
  ASSERT_EQ(::chmod(existing.c_str(), 0666), 0);
  const std::vector<std::uint8_t> bytes = {3, 4, 5};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      _exit(77);
    }
    if (!detail::replace_file(dir.path() / "new.qel", bytes, UNNAMED)) _exit(1);
    if (!detail::replace_file(existing, bytes, UNNAMED)) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace without /proc here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(file_bytes(dir.path() / "new.qel"), bytes);
  EXPECT_EQ(file_bytes(existing), bytes);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.qel", "old.qel"}));
}

// A FIFO without a writer would block `open` forever; it and other files
// that are not regular are refused at once, as I/O failures that say why.
TEST(PackageFileOnDisk, ReadingRefusesFilesThatAreNotRegular) {
  const TempDir dir;
  const fs::path fifo = dir.path() / "pipe.qel";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string_view kind;
  };
  const Case cases[] = {
      {fifo, "InvalidInput"}, {"/dev/null", "InvalidInput"}, {dir.path(), "IsADirectory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto read = Application::read(c.path);
    EXPECT_THAT(read, HoldsErrorOf<PackageError::Io>());
    EXPECT_THAT(read, HoldsErrorContaining(std::string(c.kind)));
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().message(),
                ::testing::StartsWith("package I/O error: package path " + c.path.string() +
                                      " is not a regular file: "));
  }
}

}  // namespace
}  // namespace qel_package
