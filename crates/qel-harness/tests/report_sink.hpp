// A report sink backed by memory, for byte-for-byte checks of report formats.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

/// An anonymous in-memory file whose descriptor a report writes to.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("report", MFD_CLOEXEC)) {}
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }

  /// Everything written so far.
  [[nodiscard]] std::string contents() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
};
