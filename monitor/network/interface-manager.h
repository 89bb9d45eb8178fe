// The interface registry: every network interface of the unit under its
// fixed id, probed for changes that become queued events, woken early by
// the datagram socket "/tmp/ifaceev", by trigger files and by owners that
// report their own state, applying the addressing settings (off, static,
// DHCP) with ip, ifconfig and dhcpcd, and writing the DNS forwarder's
// resolver file from the name servers the interfaces learned.
//
// No thread of its own: the monitor thread runs check(), set_configuration()
// and pop_events(); owners call in from their own threads.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "monitor/network/interface-data.h"
#include "monitor/network/interface-probe.h"
#include "monitor/process.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::interface {

class manager {
 public:
  // Registers the LAN and the Loopback; the LAN gets the brand's default
  // address and gateway in static mode until stored settings say otherwise.
  explicit manager(arena& a);
  // Deletes every record.
  ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // Builds a record (its element "iface-<label>" enters the store) under id.
  data* register_interface(int id, char const* label, char const* device, interface_class cls, bool configurable);
  // Deletes the record and drops its queued events; an unknown id is ignored.
  void delete_interface(int id);
  // The record, or null (always for IFACE_NONE).
  data* find_interface(interfaces id);
  // The registry itself, in id order. Takes no lock: callers on other
  // threads than the monitor thread hold get_lock() while they walk it.
  std::map<int, data*>& get_data() { return registry; }
  void set_active(interfaces id, bool on);
  int count_class(interface_class cls);
  // The n-th record of the class in id order (from 0), or null.
  data* get_class_member(interface_class cls, int n);
  // True for every id from IFACE_NONE up; below, for a registered record
  // that is part of an aggregate or active.
  bool validate_interface(interfaces id);
  // A text beginning with a digit is a decimal id; otherwise a label, or with
  // by_key a label upper-cased with blanks as '_' ("WLS_CSD" finds "WLS
  // CSD"). The record found has its counters refreshed.
  data* find_and_update_interface(char const* text, bool by_key);
  // Whether a configurable record is configured but down or unaddressed.
  bool interfaces_in_error();

  // Parses every record's settings, then binds the wake socket.
  void update();
  // Writes every record's settings.
  void finalise();
  // Applies the addressing settings; force re-applies the Loopback's.
  void set_configuration(bool force);
  // Evaluates every interface; rewrites the resolver file when name
  // servers changed.
  void check();
  // Waits up to ms for a wake-up: 1 when woken (after a check()), 0 when
  // the time ran out.
  int check_signaler(int ms);
  // Wakes check_signaler from any thread or process.
  void wake_signaler();
  // Hands the queued events over and empties the queue.
  void pop_events(std::list<event_record>& out);
  // The next check() rewrites the resolver file.
  void dns_event();

  // The registry's lock (recursive), for callers that walk get_data() or
  // change a record's settings.
  zlb::os::mutex& get_lock() { return lock; }

  // Where the kernel's state comes from: the kernel unless a test says
  // otherwise (null puts the kernel back).
  void set_probe(probe* p);

  static constexpr const char* WAKE_SOCKET = "/tmp/ifaceev";
  static constexpr const char* RESOLVER_FILE = "/etc/config/resolv.conf";
  static constexpr const char* DNS_FORWARDER_PID = "/var/run/dnsmasq.pid";

 private:
  // Under lock: evaluates one record and queues what changed.
  void evaluate_interface(data& d);
  void evaluate_loopback(data& d, unsigned long& events);
  void evaluate_device(data& d, unsigned long& events);
  void read_dhcp_info(data& d, unsigned long& events);
  void queue_event(data& d, unsigned long events);
  // Applying one record's mode (interface-configure.cpp).
  void configure_loopback(data& d, bool force);
  void configure_device(data& d);
  void run(const std::string& command);
  // The LAN port's power, through the board support (skipped without one).
  void lan_power_control(data& d, bool on);
  // Stops a DHCP client left running on the device, then lets it settle.
  void stop_dhcp_client(data& d);
  // The resolver file (interface-resolver.cpp).
  void build_dns_servers();
  // The wake socket.
  void prepare_signaler();
  void close_signaler();
  bool wait_readable(int ms, short& revents);

  arena& arena_;
  process launcher;
  std::atomic<int> wake_socket{-1};
  std::map<int, data*> registry;
  std::list<event_record> events;
  bool dns_changed = false;
  zlb::os::mutex lock{false};

  kernel_probe kernel_;
  std::atomic<probe*> probe_{&kernel_};
};

// Whether the address a service binds on the Loopback changed; tracked is the
// caller's copy, brought up to date. Messages go to standard output after the
// prefix when log is set.
bool LoopbackIpCheck(arena& a, char const* prefix, bool log, bool use, zlb::tcpip::address& tracked);

}  // namespace zt::qnv::interface
