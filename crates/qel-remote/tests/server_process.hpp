// A qel-simdevd started for one test on a socket in a scratch directory,
// stopped by its process id when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qel_remote_test {

/// A scratch directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qel-devserver-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// One server process. `start` waits for its ready line.
class ServerProcess {
 public:
  /// Starts `qel-simdevd --socket SOCKET ARGS...`; `ready()` says whether
  /// it printed its ready line within 20 s.
  ServerProcess(const std::filesystem::path& socket, std::vector<std::string> args,
                const std::filesystem::path& log)
      : socket_(socket) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv = {QEL_SIMDEVD_PATH, "--socket", socket.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Everything the child needs is made before the fork: it only execs.
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    const std::string log_path = log.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    pollfd wait{.fd = out[0], .events = POLLIN, .revents = 0};
    std::string line;
    while (::poll(&wait, 1, 20000) > 0) {
      char c = 0;
      if (::read(out[0], &c, 1) != 1) break;
      if (c == '\n') {
        ready_ = true;
        break;
      }
      line += c;
    }
    ready_line_ = line;
    ::close(out[0]);
  }
  ~ServerProcess() { stop(SIGTERM); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& ready_line() const { return ready_line_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string socket() const { return socket_.string(); }

  /// Sends `signal` to the server and reaps it; its wait status, or -1 once reaped.
  int stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return reap();
  }
  /// Stops the server (SIGSTOP) and waits until it has stopped: it answers
  /// nothing until killed.
  bool freeze() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  /// Waits for the server to exit by itself; its wait status.
  int reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string ready_line_;
};

/// The text of the file at `path`.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Waits until the file at `path` holds `text`, woken by each change to it
/// (inotify), for at most `limit`; whether it came.
inline bool wait_for_text(const std::filesystem::path& path, const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  ::inotify_add_watch(watch, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  const auto until = std::chrono::steady_clock::now() + limit;
  bool found = false;
  // Looked at after the watch is set, so no change between the two is missed.
  while (!(found = read_text(path).find(text) != std::string::npos)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{.fd = watch, .events = POLLIN, .revents = 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  ::close(watch);
  return found;
}

}  // namespace qel_remote_test
