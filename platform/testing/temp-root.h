// Test fixtures: a fresh unit root for one test, and a receiver on its
// system-log socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zt::platform::testing {

// Ends (SIGKILL) every process still running under a unit root: started
// with ZT_ROOT=root in its environment, or naming a file under the root in
// its command line; the caller excepted. Returns once none is left.
void end_processes_under(const std::string& root);

// Makes an empty directory, points ZT_ROOT at it for the life of the object
// and, at its end, ends whatever still runs under it and removes it.
class temp_root {
 public:
  temp_root();
  ~temp_root();
  temp_root(const temp_root&) = delete;
  temp_root& operator=(const temp_root&) = delete;

  const std::string& path() const { return path_; }
  // The host path of a unit path under this root.
  std::string operator()(const std::string& unit_path) const;
  // Writes a file under the root, creating its directories.
  void write(const std::string& unit_path, const std::string& content) const;
  // Reads a file under the root; empty when missing.
  std::string read(const std::string& unit_path) const;

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

// A datagram socket bound at a unit path (by default the system log,
// "/dev/log"), from which a test receives what was sent there.
class datagram_sink {
 public:
  explicit datagram_sink(const std::string& unit_path = "/dev/log");
  ~datagram_sink();
  datagram_sink(const datagram_sink&) = delete;
  datagram_sink& operator=(const datagram_sink&) = delete;

  // The next datagram, or nothing when none arrives within the time-out.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace zt::platform::testing
