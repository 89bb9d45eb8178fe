// The SSL VPN's supervision thread: starting, stopping and restarting
// openvpn, its management interface's state, and the service's controls and
// status texts.
#include <cxxabi.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/network/command-runner.h"
#include "monitor/network/interface-manager.h"
#include "monitor/utils.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "zlb/buffers/lines.h"
#include "zlb/os/time.h"
#include "zlb/tcpip/error.h"
#include "zlb/tcpip/socket.h"

namespace zt::qnv::vpn {

namespace {

// Keeps openvpn running as the settings ask and tracks its connection state. While the service is
// started, manager_loop calls inner_pass, which stops, starts or questions the program and stores
// the outcome in data_.clientState. management_query sends one command a pass over the link and
// hands the lines of a state reply to state_line, the place where CONNECTED is set. control does
// no process work itself: it sets flags and signals wake_, and the next pass acts on them. The
// status texts read the state that the passes leave behind.
constexpr unsigned long RECEIVE_TIMEOUT_US = 5000000;
// A reply without line ends is dropped past this, so the text stays small.
constexpr std::size_t RECEIVED_LIMIT = 4096;
// The longer command, br0:0 with two dotted IPv4 addresses of 15 characters, takes 54 characters.
constexpr int COMMAND_SIZE = 128;

// Turns the socket's exceptions at connecting and its errno at reading into the plain results
// management_query works with.
class socket_link : public management_link {
 public:
  bool open(unsigned short port) override {
    try {
      socket_.open(zlb::tcpip::ipv4, zlb::tcpip::stream);
      socket_.set_recv_timeout(RECEIVE_TIMEOUT_US);
      socket_.connect(zlb::tcpip::address(0x7F000001UL, port));
      open_ = true;
    } catch (zlb::tcpip::error const&) {
      close();
    }
    return open_;
  }
  bool is_open() const override { return open_; }
  bool send(const std::string& text) override {
    if (!open_) return false;
    // A short write counts as a failure, so the caller closes the connection rather than leave
    // half a command on it.
    return socket_.write(text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  int read(char* buf, int len) override {
    if (!open_) return READ_ERROR;
    int n = socket_.read(buf, len);
    if (n >= 0) return n;
    // errno has to be looked at before another call can change it. EAGAIN is how a receive
    // time-out shows.
    return errno == EAGAIN || errno == EWOULDBLOCK ? READ_TIMEOUT : READ_ERROR;
  }
  void close() override {
    open_ = false;
    socket_.close();
  }

 private:
  zlb::tcpip::socket socket_{"vpnm"};
  bool open_ = false;
};

// A name missing from the table, such as TCP_CONNECT, counts as still connecting.
int state_value(const std::string& name) {
  static const struct {
    const char* name;
    int state;
  } names[] = {{"CONNECTING", STATE_CONNECTING}, {"WAIT", STATE_WAIT},
               {"AUTH", STATE_AUTH},             {"GET_CONFIG", STATE_GET_CONFIG},
               {"ASSIGN_IP", STATE_ASSIGN_IP},   {"ADD_ROUTES", STATE_ADD_ROUTES},
               {"CONNECTED", STATE_CONNECTED},   {"RECONNECTING", STATE_RECONNECTING},
               {"EXITING", STATE_EXITING}};
  for (const auto& n : names)
    if (name == n.name) return n.state;
  return STATE_CONNECTING;
}

}  // namespace

std::unique_ptr<management_link> make_socket_link() { return std::make_unique<socket_link>(); }

void manager::control(int command, char const* target) {
  if (target == nullptr) return;
  const std::string t = target;
  if (t != "SSL" && t != "ALL") return;
  zlb::os::mutex_guard g(mutex_);
  // enabled is set before restartRequested and under the lock, so the pass that takes the request
  // already finds the VPN enabled.
  if (command == 1 || command == 2) data_.enabled.store(true);
  if (command == 0) data_.enabled.store(false);
  if (command == 2) data_.restartRequested.store(true);
  wake_.signal();
}

// Gives 0 when there is nothing to report, 1 when connected and 2 in any other state, invalid
// settings included.
unsigned manager::errored() {
  const int state = data_.clientState.load();
  if (!started_.load() || state == STATE_DISABLED) return 0;
  return state == STATE_CONNECTED ? 1 : 2;
}

// The address is turned into text under the registry's lock, so no pointer into the registry
// leaves here. An unregistered interface gives an empty string.
std::string manager::interface_address(zlb::tcpip::address* netmask) {
  interface::manager& registry = arena_.interfaces;
  zlb::os::mutex_guard g(registry.get_lock());
  interface::data* d = registry.find_interface(interface::IFACE_SSL_VPN);
  if (d == nullptr) return std::string();
  if (netmask != nullptr) *netmask = d->current_netmask;
  return d->current_address.get_address_str();
}

void manager::status_logging(std::ostream& out) {
  if (!data_.enabled.load()) return;
  out << "STATUS: SSL VPN: state ";
  if (data_.clientState.load() == STATE_CONNECTED)
    out << "up, IP " << interface_address() << ", uptime " << zlb::os::elapsed(data_.connectedSince.load());
  else
    out << "down";
  out << std::endl;
}

void manager::status_as_string(std::string& text, bool multi_line) {
  if (!data_.enabled.load()) return;
  const std::string state =
      data_.clientState.load() == STATE_CONNECTED ? "Up (" + interface_address() + ")" : std::string("Down");
  if (multi_line) {
    text += "SSL VPN: " + state + "\n";
  } else {
    if (!text.empty()) text += ", ";
    text += "SSL VPN:" + state;
  }
}

void manager::stop_program() { kill_process(PROGRAM, true); }

// The stop flag is tested first, so a manager that is ending does not begin another wait of up to
// 10 s.
void manager::pause(unsigned long us) {
  watch_.toggle();
  if (!stopping_.load()) wake_.wait(us, nullptr);
}

// Takes the text between the first two commas: 1700000000,CONNECTED,SUCCESS gives CONNECTED. Lines
// that do not begin with a digit, such as END or >INFO, and lines with fewer than two commas leave
// the state alone.
void manager::state_line(const std::string& line) {
  if (line.empty() || line[0] < '0' || line[0] > '9') return;
  const std::size_t first = line.find(',');
  if (first == std::string::npos) return;
  const std::size_t second = line.find(',', first + 1);
  if (second == std::string::npos) return;
  const int state = state_value(line.substr(first + 1, second - first - 1));
  // The time is taken on the change to connected alone, so repeated replies do not restart the
  // uptime.
  if (state == STATE_CONNECTED && data_.clientState.load() != STATE_CONNECTED)
    data_.connectedSince.store(zlb::os::uptime());
  data_.clientState.store(state);
}

bool manager::management_query() {
  if (!link_->is_open()) {
    if (!link_->open(port_)) return false;
    received_.clear();
    // A new connection begins with "state", whatever the old one had reached.
    phase_ = 0;
  }
  if (!link_->send(phase_ == 0 ? "state\n" : "status 2\n")) {
    link_->close();
    return false;
  }
  bool timed_out = false;
  // The reply's end is seen by the receive time-out, not by its END line. Ten reads of 128 bytes
  // bound a pass to 1280 bytes, and the remainder waits for the next one.
  for (int i = 0; i < READS_PER_REPLY; ++i) {
    const int n = link_->read(receive_, RECEIVE_SIZE);
    if (n == management_link::READ_TIMEOUT) {
      timed_out = true;
      break;
    }
    if (n <= 0) {
      link_->close();
      break;
    }
    received_.append(receive_, static_cast<std::size_t>(n));
    std::string line;
    // An unfinished line stays in received_ until a later read completes it.
    while (read_line(received_, line)) {
      // The listening end's client list is read, not used.
      if (phase_ == 0) state_line(line);
    }
    if (received_.size() > RECEIVED_LIMIT) received_.clear();
  }
  phase_ = data_.mode == 1 ? 0 : (phase_ == 0 ? 1 : 0);
  return timed_out;
}

bool manager::inner_pass() {
  watch_.toggle();
  bool restart;
  {
    zlb::os::mutex_guard g(mutex_);
    // Read and cleared in one step, so a request acts once. One that arrives with the VPN disabled
    // is used up here without effect.
    restart = data_.restartRequested.exchange(false);
  }
  if (!data_.enabled.load()) {
    stop_program();
    data_.clientState.store(STATE_DISABLED);
    return true;
  }
  if (restart) {
    stop_program();
    data_.clientState.store(STATE_RECONNECTING);
  }
  const bool running = check_process(PROGRAM) != 0;
  if (interface::LoopbackIpCheck(arena_, "SSL VPN: ", running, data_.useLoopback, bind_address_)) {
    stop_program();
    data_.clientState.store(STATE_RECONNECTING);
  }
  auto run = [this](const char* command) {
    const std::string line = command_runner::host_line(command);
    if (!line.empty()) runner_.start(line.c_str(), 0, false);
  };
  // Asked again because either stop above may have ended the program. A restart therefore stops
  // and starts within one pass.
  if (check_process(PROGRAM) == 0) {
    if (!build_config_file(bind_address_)) {
      // The settings are checked again on the next pass, so corrected ones start the program
      // without a restart request.
      data_.clientState.store(STATE_CONFIG_INVALID);
      return true;
    }
    {
      interface::manager& registry = arena_.interfaces;
      zlb::os::mutex_guard g(registry.get_lock());
      if (interface::data* d = registry.find_interface(interface::IFACE_SSL_VPN))
        d->device = data_.layer == 1 ? "tun0" : "tap0";
    }
    run("/bin/openvpn /tmp/config/vpn-conf &");
    // Zero means the wait has not begun: the next pass that finds the program unconnected sets the
    // time.
    connect_timer_ = 0;
    data_.clientState.store(STATE_STARTED);
    return true;
  }
  if (data_.clientState.load() == STATE_CONNECTED) {
    connect_timer_ = 0;
    // Copied out so that the registry's lock is not held while commands run.
    std::string device;
    zlb::tcpip::address address, netmask;
    {
      interface::manager& registry = arena_.interfaces;
      zlb::os::mutex_guard g(registry.get_lock());
      if (interface::data* d = registry.find_interface(interface::IFACE_SSL_VPN)) {
        device = d->device;
        address = d->current_address;
        netmask = d->current_netmask;
      }
    }
    // On a bridged tap0 the address moves to the alias br0:0, and the device itself goes on
    // without one as a bridge port.
    if (data_.bridgeToLan && device == "tap0" && address.is_valid_and_nonzero()) {
      std::cout << "Adding the VPN address to the local bridge" << std::endl;
      char command[COMMAND_SIZE];
      std::snprintf(command, sizeof command, "ifconfig %s 0.0.0.0 promisc up", device.c_str());
      run(command);
      std::snprintf(command, sizeof command, "ifconfig br0:0 %s netmask %s", address.get_address_str().c_str(),
                    netmask.get_address_str().c_str());
      run(command);
    }
  } else if (connect_timer_ == 0) {
    connect_timer_ = zlb::os::uptime();
  } else if (zlb::os::elapsed(connect_timer_) > CONNECT_LIMIT_S) {
    std::cout << "SSL VPN: timeout waiting for VPN to connect, restarting." << std::endl;
    stop_program();
    connect_timer_ = 0;
    return true;
  }
  // A reply ended by the time-out has already waited 5 s, so the caller goes straight on. A failed
  // or closed connection pauses instead.
  return !management_query();
}

void manager::manager_loop() {
  try {
    while (!stopping_.load()) {
      if (!started_.load()) {
        pause(IDLE_US);
        if (stopping_.load()) break;
        stop_program();
        continue;
      }
      // A program left from before is stopped and the exchange's state cleared, so the first pass
      // starts openvpn from current settings.
      stop_program();
      received_.clear();
      bind_address_.invalidate();
      phase_ = 0;
      connect_timer_ = 0;
      while (started_.load() && !stopping_.load()) {
        bool pause_next = true;
        try {
          pause_next = inner_pass();
        } catch (zlb::tcpip::error const&) {
          // A socket error costs the connection, not the thread: the next query reopens it after
          // the pause.
          if (link_->is_open()) link_->close();
        }
        if (pause_next) pause(PAUSE_US);
      }
      if (link_->is_open()) link_->close();
    }
  } catch (abi::__forced_unwind&) {
    // Thread cancellation in glibc unwinds with this exception, and swallowing it would abort the
    // process.
    throw;
  } catch (...) {
    std::cout << "zt::alvr" << "::vpn::manager: UHE" << std::endl;
  }
  std::cout << "zt::alvr" << "::vpn::manager: finished" << std::endl;
}

}  // namespace zt::qnv::vpn
