// The cellular manager's own component that is not built yet: the CSD call
// pipe. It keeps the manager's calls in the order made (for the manager's
// tests) and answers as an idle component would: no call, nothing configured.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace zt::qnv::wls_3g {

class at_parser;

class call_log {
 public:
  void note(std::string const& what) {
    std::lock_guard<std::mutex> l(lock_);
    calls_.push_back(what);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(lock_);
    calls_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

namespace csd {
class data_pipe : public call_log {
 public:
  void set_at_parser(at_parser& p) { parser_ = &p; }
  void set_module_type(int, std::string const&) {}
  void initialise(int) {}
  void start(std::string const& port) { note("csd start " + port); }
  // True when a call was up.
  bool stop() {
    note("csd stop");
    return false;
  }
  bool error_state() const { return false; }
  // 0 Offline, 1 Dialing, 2 Ringing, 3 Answering, 4 Online.
  int line_state() const { return 0; }
  // 3: dial-out through diald.
  int mode() const { return 0; }
  // The diald controller's process state and link state.
  int diald_process_state() const { return 0; }
  int diald_link_state() const { return 0; }
  int DataLinkLayerStatus() const { return 2; }
  std::string short_state() const { return "Offline"; }
  int call_count() const { return 0; }
  void update() {}
  void finalise() {}
  void status_logging(std::ostream&) {}
  void WorkAroundATParserBeingUnresponsive(bool) {}

 private:
  at_parser* parser_ = nullptr;
};
}  // namespace csd


}  // namespace zt::qnv::wls_3g
