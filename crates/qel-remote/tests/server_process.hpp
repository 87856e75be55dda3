// A qel-simdevd started for one test on a socket in a scratch directory,
// stopped by its process id when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

}  // namespace qel_remote_test
