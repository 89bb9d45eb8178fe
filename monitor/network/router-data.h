// The operator's route lists: static, policy and QoS routes, and the QoS
// settings of each WAN interface ("qos-state", "qos-rate"), with what the
// router applied to the kernel, and their execution with route, ip and tc.
//
// Lock order: the router's mutex, then one list's lock at a time; the QoS
// settings are read and changed under the QoS list's lock.
#pragma once

#include <list>
#include <memory>

#include "monitor/network/command-runner.h"
#include "monitor/network/config-vector.h"
#include "monitor/network/router-entries.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::router {

class data {
 public:
  static constexpr int LIST_ENTRIES = 15;

  explicit data(arena& a);
  virtual ~data();
  data(const data&) = delete;
  data& operator=(const data&) = delete;

  // One QoS record per WAN interface registered now, in ascending id.
  void setup_interfaces();
  void update(bool again);
  void import();
  void finalise();
  // Takes out of use the entries whose interfaces the registry no longer
  // accepts; true when it took one.
  bool validate_interfaces();

  // The lists into the kernel (router-execute.cpp); the runner is the
  // router's.
  void execute_static_routes(command_runner& commands);
  void execute_policy_routes(command_runner& commands);
  void execute_qos_routes(command_runner& commands);

  int qos_count() const { return qos_count_; }
  qos_config& qos(int i) { return qos_configs_[i]; }

  config_vector<static_route> static_routes;
  config_vector<policy_route> policy_routes;
  zlb::configs::element qos_state;
  zlb::configs::element qos_rate;
  config_vector<qos_route> qos_routes;
  // What the executions applied, for the life of the process.
  std::list<static_route_data> applied_static;
  std::list<policy_route_data> applied_policy;

 private:
  // One row a WAN interface, lettered from 'a': the rates or the states.
  zlb::configs::field_table qos_fields(bool rate);

  std::unique_ptr<qos_config[]> qos_configs_;
  int qos_count_ = 0;
  arena& arena_;
};

}  // namespace zt::qnv::router
