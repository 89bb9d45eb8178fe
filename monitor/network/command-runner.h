// The firewall's and the router's command lines: each the unit's own line
// ("/bin/iptables -t nat -A ..."), run to its end before the next is built,
// or taken by a caller that gathers lines and loads them all at once.
// The unit's paths in it (every word that begins with '/', but the shell
// itself) are taken under the unit root, and so is a program it names
// without a path: on a host, never the host's own. A line is at most 255 characters
// as the unit spells it: a longer one is never cut, since a cut rule would
// do something else, but left out with a line on standard output.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "monitor/process.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {

class command_runner {
 public:
  static constexpr std::size_t MAX_LINE = 255;

  // prefix begins the line about a refused command ("FIREWALL: ").
  explicit command_runner(const char* prefix);
  command_runner(const command_runner&) = delete;
  command_runner& operator=(const command_runner&) = delete;

  // Runs the line; false when it was left out.
  bool run(const std::string& line);
  // Checks, counts and observes the line as run does, without running it:
  // for a caller that gathers lines and hands them on at once. False when it
  // was left out.
  bool take(const std::string& line);
  // False while an observer keeps lines from running.
  bool live();
  // Runs a line of the caller's own making that carries what it gathered
  // (a loader and its input file): neither counted nor observed, and not run
  // while the runner is not live.
  void run_unobserved(const std::string& line);

  // Tests and benchmarks: every line that would run is handed here first;
  // with run_too false it is not run.
  void observe(std::function<void(const std::string&)> observer, bool run_too);
  // What begins the runner's lines about what it left out.
  const char* prefix() const { return prefix_; }
  // The exit status of the last line run (0 for one that was only observed).
  int last_status() const { return launcher_.get_retval(); }
  // Lines run (or observed) since construction.
  unsigned long count() const { return count_.load(); }

  // The line as it runs here: the unit's paths under the root; empty when
  // it names a program the root does not have.
  static std::string host_line(const std::string& line);

 private:
  const char* prefix_;
  process launcher_;
  // Guards the observer, which a test may set while a rebuild runs.
  zlb::os::mutex lock_{false};
  std::function<void(const std::string&)> observer_;
  bool run_too_ = true;
  std::atomic<unsigned long> count_{0};
};

}  // namespace zt::qnv
