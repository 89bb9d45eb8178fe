// Outside programs started as command lines: handed to the process launcher
// over "/tmp/proc-skt", or run here through the shell when the launcher is
// absent or does not acknowledge within 3 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/launcher-message.h"
#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/process.h"
#include "zlb/os/thread.h"

namespace zt::qnv {

class process_manager;

// One command runner. Serves one request at a time; any thread may start.
class process {
 public:
  process();
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // Runs one command line. time_limit: seconds the result is awaited after
  // the launcher's acknowledgement, 0 without limit. new_group is handed to
  // the local run. False only when the command line is refused (a control
  // character in it) and nothing was run; true otherwise.
  bool start(char const* command, unsigned long time_limit, bool new_group);

  // The pid of the last acknowledgement; the last return value (-1 when the
  // result did not come within the time limit or the launcher went away).
  int get_pid() const { return pid_.load(); }
  int get_retval() const { return retval_.load(); }
  // The pid of the last start, by the launcher or here: with new_group the
  // leader of the command's process group.
  int get_started_pid() const { return started_pid_.load(); }

 private:
  friend class process_manager;

  // Guarded by the manager's mutex.
  bool busy_ = false;
  std::uint32_t request_id_ = 0;
  // Written under the manager's mutex, read by the owner at any time.
  std::atomic<std::int32_t> pid_{0};
  std::atomic<std::int32_t> retval_{0};
  std::atomic<std::int32_t> started_pid_{0};
  zlb::os::process local_{false};
  zlb::os::event::condition reply_;
  zlb::os::mutex lock_;  // serialises this runner's requests
};

// The one client of the launcher: holds the connection and reads the replies
// in the thread "proc". Created by the first runner, never destroyed.
class process_manager {
 public:
  process_manager();
  process_manager(const process_manager&) = delete;
  process_manager& operator=(const process_manager&) = delete;

  void register_process(process& p);
  void deregister_process(process& p);
  // One connection attempt; true when connected.
  bool open_connection();
  // Sends a start request for the runner (manager mutex held). False when
  // not connected or the command does not fit a request: run it locally.
  bool run(process& p, char const* command);
  // Cancels the runner's request at the launcher (manager mutex held).
  void cancel(process& p);
  // The thread body.
  void loop();
  void stats(std::ostream& out);

 private:
  friend class process;

  void send(const launcher::message& m);
  void apply(const launcher::reply& r);
  void connection_lost();

  zlb::os::mutex mutex_;  // the manager, its buffers and the runners' reply fields
  std::vector<process*> processes_;
  int socket_ = -1;
  launcher::message receive_{};
  launcher::message send_{};
  std::uint32_t next_id_ = 1;
  const std::string path_;  // the launcher's socket under the unit root
  zlb::os::thread<process_manager> thread_;

  std::uint32_t connects_ = 0;
  std::uint32_t starts_ = 0;
  std::uint32_t stops_ = 0;   // results with status 0
  std::uint32_t acks_ = 0;
  std::uint32_t nacks_ = 0;   // cancels sent
  std::uint32_t errors_ = 0;  // results with another status
  std::uint32_t directs_ = 0; // starts run locally
};

extern std::atomic<process_manager*> _process_manager;

// The manager's counters, seven lines, when it exists.
void process_stats(std::ostream& out);

}  // namespace zt::qnv
