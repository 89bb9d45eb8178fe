// The serial server's controller: every port's record and two stubs, the
// table of port functions, one buffer pool and one event loop (thread
// "core") that serves every stub, connection and timer. It decides which
// handlers a port uses, applies a change of function at once, routes payload
// and status messages between the serial and the network side of the ports,
// and restarts the ports bound to the loopback address when it changes.
//
// Threads: the routing and everything the stubs do run in the loop thread.
// Other threads call the lifecycle and the changes below, each of which
// holds the loop paused (zlb::async::core::guard) while it works;
// set_function_override takes the controller's mutex first. Nothing in the
// loop thread takes the controller's mutex: a thread holding it may be
// waiting for the loop to pause.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "zlb/async/client.h"
#include "zlb/async/core.h"
#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/controller-stubs-polled.h"
#include "zlb/serial/handlers.h"
#include "zlb/serial/message.h"
#include "zlb/serial/port-config.h"
#include "zlb/tcpip/address.h"

namespace zlb::serial {

class controller {
 public:
  // The loop's priority; its thread is "core" with a stack of 8192 bytes.
  static constexpr int loop_priority = 100;

  // No ports, functions 0 to 5, not started.
  explicit controller(zlb::configs::agent& store);
  // Stops the loop, then deletes the port records and the stubs.
  virtual ~controller();
  controller(controller const&) = delete;
  controller& operator=(controller const&) = delete;

  // The new port's number is the port count so far.
  void add_port(char const* name, char const* device);
  int port_count() const { return static_cast<int>(ports_.size()); }

  // Adds a function, or replaces the one of that number.
  void insert_custom_function(int function, int serial_handler, int filter, int network_handler,
                              unsigned long network_mask, unsigned long serial_mask);
  // Creates the handlers the function needs on the port of that name.
  void initialise_function(char const* name, int function);
  // The caller keeps the handler; nothing for a port out of range.
  void insert_custom_serial_handler(int port, int number, serial_handler& h);
  void insert_custom_filter_handler(int port, int number, filter_handler& f);
  void insert_custom_network_handler(int port, int number, network_handler& h);
  // A client of another part, served in the thread "core".
  void insert_async_client(zlb::async::client& c);

  // The configuration passes and the save.
  void CreateBaseConfigElements();
  void CreateDynamicConfigElements();
  void CreateDynamicDynamicConfigElements();
  void ReadConfigurationElements();
  // Writes every record back and applies the functions.
  void finalise();
  // Writes every record back and applies nothing (what a page changed is
  // put back from them by ReadConfigurationElements).
  void write_records();

  void start(zlb::tcpip::address const& loopback);
  void stop();
  // Restarts the ports grouped with this one (the web pages, after a change
  // of the port's settings).
  void restart(int port);
  void set_loopback_ip(zlb::tcpip::address const& loopback);
  // Forces a function on the port (0 removes the override).
  void set_function_override(int port, int function);
  // The pool's size classes, from the port count, the first time.
  void setup_pool();

  // Whether the function is known and its handlers exist on the port.
  bool query_function(int port, int function);
  port_config* get_port_config(int port) const;
  serial_stub* get_serial_stub(int port) const;
  network_stub* get_network_stub(int port) const;
  serial_handler* get_serial_handler(int port, int number) const;
  network_handler* get_network_handler(int port, int number) const;
  int get_serial_index(char const* name) const;
  // The port's listening protocol and port, when its handler listens.
  bool needs_external_access(int port, int& protocol, int& port_number);
  // The address last given to start or set_loopback_ip.
  zlb::tcpip::address get_loopback_ip() const { return loopback_; }
  bool is_started() const { return started_; }
  zlb::async::core& get_core() { return core_; }
  zlb::buffers::pool& get_pool() { return pool_; }
  int network_group(int port) const;
  int serial_group(int port) const;

  // Routing between the sides, called by the stubs in the loop thread.
  void serial_data_to_net(int port, zlb::buffers::handle& h);
  void network_data_to_serial(int port, zlb::buffers::handle& h);
  int serial_status_message(int port, message& m);
  int network_status_message(int port, message& m);
  // Whether every serial side that the port's network side feeds can take
  // more data now.
  bool serial_side_ready(int port) const;

 private:
  bool valid(int port) const { return port >= 0 && port < port_count(); }
  void setup_handlers(bool starting);

  zlb::os::mutex mutex_{false};
  zlb::configs::agent& store_;
  zlb::buffers::pool pool_{"ss"};
  zlb::async::core core_{loop_priority};
  std::map<int, port_function> functions_;
  std::vector<std::unique_ptr<port_config>> ports_;
  std::vector<std::unique_ptr<serial_stub>> serial_stubs_;
  std::vector<std::unique_ptr<network_stub>> network_stubs_;
  std::vector<int> network_group_;
  std::vector<int> serial_group_;
  // The groups route only once start has set them up.
  bool groups_ready_ = false;
  bool started_ = false;
  zlb::tcpip::address loopback_;
};

}  // namespace zlb::serial
