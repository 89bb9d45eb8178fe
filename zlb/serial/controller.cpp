// The controller: ports, functions and their handlers, lifecycle and routing.
#include "zlb/serial/controller.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace zlb::serial {

namespace {

// Buffers per port of each size class.
constexpr int SMALL_SIZE = 64, SMALL_PER_PORT = 25;
constexpr int MEDIUM_SIZE = 512, MEDIUM_PER_PORT = 80;
constexpr int LARGE_SIZE = 2048, LARGE_PER_PORT = 15;
// An unsigned long has at least 32 bits, so shifting 1UL by less than this is defined on every
// platform.
constexpr int MASK_BITS = 32;

}  // namespace

// Fills the table with the built-in functions. Their masks are 0, which setup_handlers reads as
// the port's own two sides and no others. The row for function_off is never selected, as
// setup_handlers handles 0 first, but query_function does look it up.
controller::controller(zlb::configs::agent& store) : store_(store) {
  functions_[function_off] = port_function(serial_none, filter_basic_framer, network_none, 0, 0);
  functions_[function_raw] = port_function(serial_raw_pipe, filter_basic_framer, network_raw, 0, 0);
  functions_[function_modem] = port_function(serial_modem_emulator, filter_basic_framer, network_modem, 0, 0);
  functions_[function_dnp3] = port_function(serial_raw_pipe, filter_dnp3_framer, network_dnp3, 0, 0);
  functions_[function_telnet] = port_function(serial_raw_pipe, filter_basic_framer, network_telnet, 0, 0);
  functions_[function_modbus] = port_function(serial_raw_pipe, filter_modbus_framer, network_modbus, 0, 0);
}

controller::~controller() {
  // The loop stops first, so that it no longer calls into stubs that are being destroyed.
  core_.stop();
  ports_.clear();
  serial_stubs_.clear();
  network_stubs_.clear();
}

// The new port's number is the count before it is added. All five vectors grow together, so one
// index fits them all; both groups start at -1, meaning none, until setup_handlers assigns them.
void controller::add_port(char const* name, char const* device) {
  zlb::async::core::guard g(core_);
  int number = port_count();
  auto record = std::make_unique<port_config>(store_, name);
  record->pool = &pool_;
  ports_.push_back(std::move(record));
  serial_stubs_.push_back(std::make_unique<serial_stub>(store_, *this, core_, pool_, mutex_, number, name, device));
  network_stubs_.push_back(std::make_unique<network_stub>(store_, *this, core_, pool_, mutex_, number, name));
  network_group_.push_back(-1);
  serial_group_.push_back(-1);
}

// An existing entry with the same number is replaced. The masks name the ports joined on each
// side, bit 0 for port 0; if either is 0, both are ignored. Running ports are not touched until
// setup_handlers runs again.
void controller::insert_custom_function(int function, int serial_handler, int filter, int network_handler,
                                        unsigned long network_mask, unsigned long serial_mask) {
  zlb::async::core::guard g(core_);
  functions_[function] = port_function(serial_handler, filter, network_handler, network_mask, serial_mask);
}

// Prepares the handlers a function names on each port with this name, without selecting them. An
// unknown function or a null name does nothing.
void controller::initialise_function(char const* name, int function) {
  zlb::async::core::guard g(core_);
  auto entry = functions_.find(function);
  if (entry == functions_.end() || !name) return;
  for (auto& s : serial_stubs_)
    if (s->get_name() == name) {
      s->initialise_handler(entry->second.serial_handler);
      s->initialise_filter(entry->second.filter);
    }
  for (auto& n : network_stubs_)
    if (n->get_name() == name) n->initialise_handler(entry->second.network_handler);
}

void controller::insert_custom_serial_handler(int port, int number, serial_handler& h) {
  if (!valid(port)) return;
  zlb::async::core::guard g(core_);
  serial_stubs_[port]->insert_custom_handler(number, h);
}

void controller::insert_custom_filter_handler(int port, int number, filter_handler& f) {
  if (!valid(port)) return;
  zlb::async::core::guard g(core_);
  serial_stubs_[port]->insert_custom_filter(number, f);
}

void controller::insert_custom_network_handler(int port, int number, network_handler& h) {
  if (!valid(port)) return;
  zlb::async::core::guard g(core_);
  network_stubs_[port]->insert_custom_handler(number, h);
}

void controller::insert_async_client(zlb::async::client& c) { core_.insert_client(c); }

void controller::CreateBaseConfigElements() {
  for (auto& n : network_stubs_) n->CreateBaseConfigElements();
}

void controller::CreateDynamicConfigElements() {
  for (auto& n : network_stubs_) n->CreateDynamicConfigElements();
}

void controller::CreateDynamicDynamicConfigElements() {
  for (auto& n : network_stubs_) n->CreateDynamicDynamicConfigElements();
}

// Only reads the values in; the running handlers change when finalise calls setup_handlers.
void controller::ReadConfigurationElements() {
  zlb::async::core::guard g(core_);
  for (auto& p : ports_) p->update();
  for (auto& s : serial_stubs_) s->update();
  for (auto& n : network_stubs_) n->ReadConfigurationElements();
}

void controller::finalise() {
  zlb::async::core::guard g(core_);
  // Records are written before the handlers are set up, so a function that setup_handlers turns to
  // 0 reaches its record only with the next save.
  write_records();
  setup_handlers(false);
}

void controller::write_records() {
  zlb::async::core::guard g(core_);
  for (auto& p : ports_) p->finalise();
  for (auto& s : serial_stubs_) s->finalise();
  for (auto& n : network_stubs_) n->finalise();
}

// Sizes the pool by the number of ports: three ports give 75 small, 240 medium and 45 large
// buffers. Without ports the pool is left as it is.
void controller::setup_pool() {
  int n = port_count();
  if (n == 0) return;
  zlb::buffers::pool_setup table[] = {{SMALL_SIZE, SMALL_PER_PORT * n},
                                      {MEDIUM_SIZE, MEDIUM_PER_PORT * n},
                                      {LARGE_SIZE, LARGE_PER_PORT * n},
                                      {-1, 0}};
  pool_.initialise(table);
}

// Ports have to be added beforehand, as the pool is sized from their count. The handlers are
// selected first, then the stubs start, and the loop runs last, when everything it calls is in
// place.
void controller::start(zlb::tcpip::address const& loopback) {
  zlb::async::core::guard g(core_);
  started_ = true;
  loopback_ = loopback;
  setup_pool();
  std::fill(network_group_.begin(), network_group_.end(), -1);
  std::fill(serial_group_.begin(), serial_group_.end(), -1);
  groups_ready_ = true;
  // Passing true keeps setup_handlers from stopping and starting stubs itself although started_ is
  // already set; the two loops below start them.
  setup_handlers(true);
  for (auto& s : serial_stubs_) s->start();
  for (auto& n : network_stubs_) n->start();
  core_.start();
}

// Groups and active functions are kept, so a later start with unchanged records finds its handlers
// still selected.
void controller::stop() {
  zlb::async::core::guard g(core_);
  core_.stop();
  for (auto& n : network_stubs_) n->stop();
  for (auto& s : serial_stubs_) s->stop();
  started_ = false;
}

// The port number is used as a group number: with function 30 on port 0 and both masks 0x3,
// restart(0) cycles the stubs of ports 0 and 1. The network side stops first and starts last, so
// it does not run while its serial side is down.
void controller::restart(int port) {
  zlb::async::core::guard g(core_);
  if (!valid(port) || !started_) return;
  int n = port_count();
  for (int j = 0; j < n; ++j) {
    if (network_group_[j] == port) network_stubs_[j]->stop();
    if (serial_group_[j] == port) serial_stubs_[j]->stop();
  }
  if (ports_[port]->active.load() == 0) return;
  for (int j = 0; j < n; ++j) {
    if (serial_group_[j] == port) serial_stubs_[j]->start();
    if (network_group_[j] == port) network_stubs_[j]->start();
  }
}

void controller::set_loopback_ip(zlb::tcpip::address const& loopback) {
  zlb::async::core::guard g(core_);
  // An unchanged address must not interrupt connections.
  if (loopback == loopback_) return;
  loopback_ = loopback;
  if (!started_) return;
  for (auto& n : network_stubs_) {
    if (!n->get_use_loopback()) continue;
    std::cout << "serserver " << n->get_name() << ": restarting due to loopback configuation change" << std::endl;
    n->stop();
    n->start();
  }
}

void controller::set_function_override(int port, int function) {
  // The mutex comes before the loop guard. Taking them the other way round here could deadlock
  // with a thread that holds the mutex and waits for the loop.
  zlb::os::mutex_guard m(mutex_);
  if (!valid(port)) return;
  zlb::async::core::guard g(core_);
  // The override sits beside the saved function, so storing 0 brings the saved one back.
  ports_[port]->override_function.store(function);
  setup_handlers(false);
}

// Rebuilds both group tables from the functions in force and switches only the ports whose
// function changed. A group bears the number of the port whose function formed it. Ports are taken
// in ascending order, so where two claim the same stub the later one gets it. The callers hold the
// loop paused, as the routing reads these tables without a lock.
void controller::setup_handlers(bool starting) {
  int n = port_count();
  std::fill(network_group_.begin(), network_group_.end(), -1);
  std::fill(serial_group_.begin(), serial_group_.end(), -1);
  // Stubs are stopped and started here only when the controller already runs.
  bool live = !starting && started_;
  for (int i = 0; i < n; ++i) {
    port_config& record = *ports_[i];
    bool overridden = record.override_function.load() != 0;
    int function = record.in_force();
    int previous = record.active.load();
    auto entry = functions_.find(function);
    if (function == 0 || entry == functions_.end()) {
      // Off; an unknown saved function is saved as 0.
      record.active.store(0);
      if (!overridden) record.function.store(0);
      continue;
    }
    port_function const& f = entry->second;
    if (f.network_mask == 0 || f.serial_mask == 0) {
      network_group_[i] = serial_group_[i] = i;
    } else {
      // Mask 0x3 on port 0 puts stubs 0 and 1 into group 0. Ports from 32 on cannot be named by a
      // mask.
      for (int j = 0; j < n && j < MASK_BITS; ++j) {
        if (f.network_mask & (1UL << j)) network_group_[j] = i;
        if (f.serial_mask & (1UL << j)) serial_group_[j] = i;
      }
    }
    // The groups were cleared above and had to be set again, but an unchanged port keeps its
    // handlers and connections.
    if (function == previous) continue;
    // Handlers are swapped only while their stubs are stopped.
    if (live)
      for (int j = 0; j < n; ++j) {
        if (network_group_[j] == i) network_stubs_[j]->stop();
        if (serial_group_[j] == i) serial_stubs_[j]->stop();
      }
    bool failed = false;
    for (int j = 0; j < n; ++j)
      if (network_group_[j] == i && !network_stubs_[j]->select_handler(f.network_handler)) failed = true;
    for (int j = 0; j < n; ++j)
      if (serial_group_[j] == i) {
        if (!serial_stubs_[j]->select_handler(f.serial_handler)) failed = true;
        if (!serial_stubs_[j]->select_filter(f.filter)) failed = true;
      }
    // One missing handler or filter takes the whole group apart; with its entries at -1 nothing is
    // started below, and the last loop clears what was selected.
    if (failed) {
      for (int j = 0; j < n; ++j) {
        if (network_group_[j] == i) network_group_[j] = -1;
        if (serial_group_[j] == i) serial_group_[j] = -1;
      }
      // A saved function that fails becomes 0, while a failed override leaves the saved one to
      // return to.
      if (!overridden) {
        function = 0;
        record.function.store(0);
      }
    }
    if (live)
      for (int j = 0; j < n; ++j) {
        if (serial_group_[j] == i) serial_stubs_[j]->start();
        if (network_group_[j] == i) network_stubs_[j]->start();
      }
    record.active.store(function);
  }
  // Stubs left without a group are stopped and lose their selection, including those a port has
  // just given up.
  for (int j = 0; j < n; ++j) {
    if (network_group_[j] == -1) {
      network_stubs_[j]->stop();
      network_stubs_[j]->select_handler(0);
    }
    if (serial_group_[j] == -1) {
      serial_stubs_[j]->stop();
      serial_stubs_[j]->select_handler(0);
      serial_stubs_[j]->select_filter(0);
    }
  }
}

// True only if the function is known and the port has its serial handler, filter and network
// handler; nothing is selected.
bool controller::query_function(int port, int function) {
  // The loop's own callbacks read without the mutex: every writer holds the
  // loop paused, and a thread holding the mutex may be waiting for it.
  std::unique_ptr<zlb::os::mutex_guard> m;
  if (!core_.is_loop_thread()) m = std::make_unique<zlb::os::mutex_guard>(mutex_);
  if (!valid(port)) return false;
  auto entry = functions_.find(function);
  if (entry == functions_.end()) return false;
  port_function const& f = entry->second;
  return serial_stubs_[port]->query_handler(f.serial_handler) && serial_stubs_[port]->query_filter(f.filter) &&
         network_stubs_[port]->query_handler(f.network_handler);
}

port_config* controller::get_port_config(int port) const { return valid(port) ? ports_[port].get() : nullptr; }

serial_stub* controller::get_serial_stub(int port) const { return valid(port) ? serial_stubs_[port].get() : nullptr; }

network_stub* controller::get_network_stub(int port) const {
  return valid(port) ? network_stubs_[port].get() : nullptr;
}

serial_handler* controller::get_serial_handler(int port, int number) const {
  return valid(port) ? serial_stubs_[port]->get_handler(number) : nullptr;
}

network_handler* controller::get_network_handler(int port, int number) const {
  return valid(port) ? network_stubs_[port]->get_handler(number) : nullptr;
}

// The first port with the name wins; a null or unknown name gives -1.
int controller::get_serial_index(char const* name) const {
  if (!name) return -1;
  for (int i = 0; i < port_count(); ++i)
    if (serial_stubs_[i]->get_name() == name) return i;
  return -1;
}

// The loop is paused while the stub is asked. An invalid port leaves both outputs untouched.
bool controller::needs_external_access(int port, int& protocol, int& port_number) {
  if (!valid(port)) return false;
  zlb::async::core::guard g(core_);
  return network_stubs_[port]->listen_port(protocol, port_number);
}

// Gives the number of the port whose function formed the group, which may differ from the port
// asked about, or -1 for none.
int controller::network_group(int port) const { return valid(port) ? network_group_[port] : -1; }

int controller::serial_group(int port) const { return valid(port) ? serial_group_[port] : -1; }

namespace {

// Payload for the members of a group on the other side: the handle itself to
// one member, a copy to each of several; without any it is dropped.
template <class Stub>
void route_data(int group, std::vector<int> const& groups, std::vector<std::unique_ptr<Stub>>& stubs,
                zlb::buffers::pool& pool, zlb::buffers::handle& h) {
  int n = static_cast<int>(stubs.size()), members = 0, only = -1;
  if (group >= 0)
    for (int j = 0; j < n; ++j)
      if (groups[j] == group) {
        ++members;
        only = j;
      }
  if (members == 0) {
    h.release();
    return;
  }
  if (members == 1) {
    stubs[only]->write(h);
    return;
  }
  for (int j = 0; j < n; ++j) {
    if (groups[j] != group) continue;
    // Each member gets a handle of its own, because write takes it by reference and may change it.
    zlb::buffers::handle copy(pool);
    try {
      copy.copy(h);
    } catch (zlb::buffers::error const&) {
      // A failed copy costs this member the data; the others still get theirs.
      continue;
    }
    stubs[j]->write(copy);
  }
  h.release();
}

// A message for every member of the group on the other side; the last
// one's result, 0 without any.
template <class Stub>
int route_message(int group, std::vector<int> const& groups, std::vector<std::unique_ptr<Stub>>& stubs,
                  message& m) {
  if (group < 0) return 0;
  int result = 0;
  // All members share one message object, so what one changes in it is seen by the next.
  for (std::size_t j = 0; j < stubs.size(); ++j)
    if (groups[j] == group) result = stubs[j]->status_message_in(m);
  return result;
}

}  // namespace

// The sender's group on its own side is looked up among the members of the other side. With
// function 30 on port 0 and masks 0x3, serial port 1 is in group 0, so its data go to network
// stubs 0 and 1. Before start the group counts as -1 and the data are dropped.
void controller::serial_data_to_net(int port, zlb::buffers::handle& h) {
  route_data(groups_ready_ && valid(port) ? serial_group_[port] : -1, network_group_, network_stubs_, pool_, h);
}

void controller::network_data_to_serial(int port, zlb::buffers::handle& h) {
  route_data(groups_ready_ && valid(port) ? network_group_[port] : -1, serial_group_, serial_stubs_, pool_, h);
}

int controller::serial_status_message(int port, message& m) {
  return route_message(groups_ready_ && valid(port) ? serial_group_[port] : -1, network_group_, network_stubs_, m);
}

int controller::network_status_message(int port, message& m) {
  return route_message(groups_ready_ && valid(port) ? network_group_[port] : -1, serial_group_, serial_stubs_, m);
}

// One line that cannot take data holds back the whole group, since route_data writes to every
// member. Without a group the answer is true: the data are then dropped, and waiting would never
// end.
bool controller::serial_side_ready(int port) const {
  int group = groups_ready_ && valid(port) ? network_group_[port] : -1;
  if (group < 0) return true;
  for (int j = 0; j < port_count(); ++j)
    if (serial_group_[j] == group && !serial_stubs_[j]->accepts_data()) return false;
  return true;
}

}  // namespace zlb::serial
