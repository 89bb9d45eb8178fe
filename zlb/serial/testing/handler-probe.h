// A probe for one handler on its own, without stubs or a loop: it installs
// the handler's outputs, records what comes out of them (data towards the
// line and towards the network, status messages) and answers the status
// messages as the test's stand-in for the rest of the port.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zlb/buffers/handle.h"
#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/handlers.h"

namespace zlb::serial::testing {

class handler_probe {
 public:
  struct sent {
    std::string bytes;
    bool has_address = false;
    zlb::tcpip::address to;
    unsigned long flags = 0;
  };
  struct status {
    int code, value, value2;
    zlb::tcpip::address address;
  };

  // A pool of the controller's classes for `ports` ports (or none).
  explicit handler_probe(int ports = 1);
  ~handler_probe();

  void attach(serial_handler& h);
  void attach(filter_handler& h);
  void attach(network_handler& h);

  // A buffer of the probe's pool holding bytes (empty: a tick).
  std::unique_ptr<zlb::buffers::handle> buffer(std::string const& bytes = "");

  // Everything that left the handler, in order.
  std::vector<sent> to_net;
  std::vector<std::string> to_serial;
  std::vector<status> messages;
  // Answers each status message before it is recorded (may be empty).
  std::function<int(message&)> answer;

  std::string net_bytes() const;
  std::string serial_bytes() const;
  std::vector<int> codes() const;
  void clear();

  zlb::configs::agent store;
  zlb::buffers::pool pool{"probe"};
  zlb::os::mutex mutex{false};

 private:
  void data_to_net(zlb::buffers::handle& h);
  void datagram_to_net(zlb::buffers::handle& h, zlb::tcpip::address* to);
  void data_to_serial(zlb::buffers::handle& h);
  int status_out(message& m);

  data_callback net_out_, serial_out_;
  datagram_callback datagram_out_;
  status_callback status_;
};

}  // namespace zlb::serial::testing
