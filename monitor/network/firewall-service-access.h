// A subsystem's opening of the firewall for its own ports: the owner names
// its service and lists the (protocol, port) pairs it listens on; the
// operator decides on which WAN interfaces and from which interface classes
// it may be reached ("fw-srvacs-<name>"); every rebuild of the rules turns
// both into accept rules. The owner keeps the object for the life of the
// process and registers it once with the firewall manager.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/network/interface-data.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"

namespace zt::qnv::interface {
class manager;
}

namespace zt::qnv::firewall {

class service_access {
 public:
  static constexpr int CLASSES = 5;

  // Enters "fw-srvacs-<name>" with an empty default; not enabled, nothing
  // allowed, no pairs.
  service_access(zlb::configs::agent& store, char const* name);
  service_access(const service_access&) = delete;
  service_access& operator=(const service_access&) = delete;

  // One more pair; the port counts only for TCP (6) and UDP (17).
  void add_rule(int protocol, int port);
  // Forgets every pair. An owner whose ports change clears and adds them
  // again; the rules follow at the next rebuild (or at once after a
  // firewall reload request).
  void clear_setup();
  // The pairs as they are now, taken under the same lock as the changes.
  std::vector<std::pair<int, int>> rules() const;

  // One row per WAN interface of the registry, in ascending id, none
  // allowed; no class allowed. Called once by the firewall's set-up.
  void setup_interfaces(interface::manager& registry);
  // "a=1;b=0;" for the WAN rows, then "0=0;" ... "4=0;" for the classes.
  void update();
  void finalise();

  int wan_count() const { return wan_count_; }
  int wan_id(int row) const { return wan_ids_[row]; }
  std::atomic<bool>& wan_allowed(int row) { return wan_allowed_[row]; }
  std::atomic<bool>& class_allowed(int cls) { return class_allowed_[cls]; }

  const std::string name;
  // The owner sets it while its service is in use.
  std::atomic<bool> enabled{false};

 private:
  // The WAN rows lettered from 'a', then the classes from '0'.
  zlb::configs::field_table fields();

  std::vector<int> protocols_;
  std::vector<int> ports_;
  int wan_count_ = 0;
  std::unique_ptr<int[]> wan_ids_;
  std::unique_ptr<std::atomic<bool>[]> wan_allowed_;
  std::atomic<bool> class_allowed_[CLASSES] = {};
  zlb::configs::element element_;
  mutable zlb::os::mutex lock_{false};
};

}  // namespace zt::qnv::firewall
