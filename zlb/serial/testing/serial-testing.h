// Test helpers of the serial server: a clock the test moves by hand with a
// stepper client on the controller's loop, pseudo-terminal devices linked
// under the unit root, and handlers that record what reaches them and do
// what the test tells them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"
#include "zlb/async/client.h"
#include "zlb/async/core.h"
#include "zlb/buffers/pool.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/handlers.h"
#include "zlb/tcpip/address.h"

namespace zlb::serial::testing {

// Waits up to `limit` (real time) for the condition.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A monotonic clock that moves only when the test says; sleeps, the wall
// clock and the conditions' own timed waits stay the host's.
class manual_clock : public zt::platform::clock {
 public:
  std::chrono::nanoseconds monotonic() override { return now_.load(); }
  timespec wall() override { return host_.wall(); }
  void sleep(std::chrono::nanoseconds d) override { host_.sleep(d); }
  void advance(std::chrono::nanoseconds d) { now_.store(now_.load() + d); }

 private:
  zt::platform::host_clock host_;
  std::atomic<std::chrono::nanoseconds> now_{std::chrono::hours(1)};
};

// Moves a manual clock from inside a pass of a loop, so that the time is
// counted in the next pass whatever the loop is doing. Insert it after the
// clients whose timers the test drives: it must be served after them.
class loop_stepper : public zlb::async::client {
 public:
  explicit loop_stepper(manual_clock& clock);
  ~loop_stepper() override;

  // Returns once the clients ahead of the stepper have been served in the
  // pass that counted the time.
  void advance(std::chrono::milliseconds d);
  // One pass of the loop.
  void step();
  // advance in steps of at most `step` each, so that no timer fires late.
  void run_for(std::chrono::milliseconds total, std::chrono::milliseconds each);

  bool get_event_set(int& fd, int& events) override;
  bool timeout() override { return true; }
  bool readable() override;
  bool writable() override { return true; }
  bool errored() override { return true; }

 private:
  manual_clock& clock_;
  int read_ = -1, write_ = -1;
  std::atomic<long> step_ms_{0};
  std::atomic<int> stepped_{0};
};

// A pseudo-terminal standing for a serial device: the port opens the link
// at a unit path (to the slave); the test is the device on the master.
class pty_device {
 public:
  explicit pty_device(std::string const& unit_path);
  ~pty_device();
  pty_device(pty_device const&) = delete;
  pty_device& operator=(pty_device const&) = delete;

  int master() const { return master_; }
  std::string const& slave_path() const { return slave_path_; }
  void send(std::string const& bytes) const;
  // What arrives within the time-out (at least `size` bytes, or what came).
  std::string receive(std::size_t size, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // The device goes away: master closed and the link removed.
  void vanish();

 private:
  std::string link_;
  std::string slave_path_;
  int master_ = -1;
  int slave_ = -1;  // held open so that the pair stays up between opens
};

// Runs fn with the controller's loop paused (as another thread would).
void in_loop(controller& c, std::function<void()> const& fn);

// A serial handler that records what it gets; with pass_through it carries
// data both ways (line to network, network to line) and turns 204/205
// into 500/501 and 210 into 509, as the raw pipe does.
class mock_serial_handler : public serial_handler {
 public:
  explicit mock_serial_handler(zlb::buffers::pool& pool, bool pass_through = false)
      : pool_(pool), pass_through_(pass_through) {}

  void start() override;
  void stop() override;
  int status_message_in(message& m) override;
  void serial_data_in(zlb::buffers::handle& h) override;
  void net_data_in(zlb::buffers::handle& h) override;

  // Sends on the loop (the caller holds the loop paused or runs in it).
  int send_status(message& m) { return status_message_out(m); }
  void send_to_line(std::string const& bytes);
  void send_to_net(std::string const& bytes);

  std::vector<int> codes();
  std::string from_line();
  std::string from_net();
  int ticks() const { return ticks_.load(); }
  int starts() const { return starts_.load(); }
  int stops() const { return stops_.load(); }

  // Opens the line from start() (code 500), as a modem emulator does.
  std::atomic<bool> open_on_start{false};
  // Reply written into messages it receives (value), when set.
  std::function<void(message&)> on_status;

 private:
  zlb::buffers::pool& pool_;
  bool pass_through_;
  std::mutex lock_;
  std::vector<int> codes_;
  std::string from_line_, from_net_;
  std::atomic<int> ticks_{0}, starts_{0}, stops_{0};
};

class mock_filter : public filter_handler {
 public:
  void net_data_in(zlb::buffers::handle& h) override { serial_data_out(h); }
  void serial_data_in(zlb::buffers::handle& h) override;
  int status_message_in(message& m) override;
  std::vector<int> codes();
  int timer_expiries() const { return expiries_.load(); }
  int send_status(message& m) { return status_message_out(m); }

 private:
  std::mutex lock_;
  std::vector<int> codes_;
  std::atomic<int> expiries_{0};
};

// A network handler whose answers the test sets (before start, or with the
// loop paused) and which records every message and byte it gets.
class mock_network_handler : public network_handler {
 public:
  struct event {
    int code;
    zlb::tcpip::address address;
    int value;
  };

  explicit mock_network_handler(zlb::buffers::pool& pool) : pool_(pool) {}

  void start() override;
  void stop() override;
  bool get_use_loopback() const override { return use_loopback; }
  void net_data_in(zlb::buffers::handle& h, zlb::tcpip::address* from) override;
  void serial_data_in(zlb::buffers::handle& h) override;
  int status_message_in(message& m) override;
  bool connect(controller const& c, zlb::tcpip::address& local, zlb::tcpip::address& remote,
               unsigned long& connect_timeout, unsigned long& reconnect_delay) override;
  bool listen(controller const& c, zlb::tcpip::address& local) override;
  bool accept(zlb::tcpip::address& peer) override;

  // Sends on the loop (the caller holds the loop paused or runs in it).
  int send_status(message& m) { return status_message_out(m); }
  void send_to_net(std::string const& bytes, zlb::tcpip::address* to = nullptr, bool data = true);
  void send_to_serial(std::string const& bytes);

  std::vector<event> events();
  std::vector<int> codes();
  int count(int code);
  std::string received();
  std::vector<zlb::tcpip::address> senders();
  int connects() const { return connects_.load(); }
  int ticks() const { return ticks_.load(); }
  int starts() const { return starts_.load(); }

  // Answers.
  int transport = 1;
  bool listens = false;
  zlb::tcpip::address listen_at;
  bool connects_out = false;
  zlb::tcpip::address remote;
  // A peer by name, looked up through the name cache (takes precedence).
  zlb::tcpip::FQDNAddress remote_name;
  unsigned long reconnect_delay_us = 0;
  unsigned long connect_timeout_us = 0;
  bool accepts = true;
  int tick_us = 0;
  int keepalive_minutes = 0;
  int no_delay = 0;
  int listen_protocol = 0;
  int listen_port_number = 0;
  bool use_loopback = false;
  // Passes received data on to the serial side, and 113 on as 210.
  bool pass_through = false;
  std::function<void(message&)> on_status;

 private:
  zlb::buffers::pool& pool_;
  std::mutex lock_;
  std::vector<event> events_;
  std::string received_;
  std::vector<zlb::tcpip::address> senders_;
  std::atomic<int> connects_{0}, ticks_{0}, starts_{0};
};

// Handler numbers and functions of the rig: a serial mock (50) and a
// network mock (60) on every port, selected by function 20.
inline constexpr int MOCK_SERIAL = 50;
inline constexpr int MOCK_NETWORK = 60;
inline constexpr int MOCK_FUNCTION = 20;

// A controller with ports S0, S1, ... on pseudo-terminals linked at
// /dev/ttyS0, /dev/ttyS1, ... of a test root, each with its driver status
// entry, a mock serial and a mock network handler, and function 20 selecting
// them. With a manual clock, the loop's timers follow it (the stepper runs
// after every stub).
class serial_rig {
 public:
  serial_rig(int ports, bool manual_time, bool pass_through = false);
  ~serial_rig();
  serial_rig(serial_rig const&) = delete;
  serial_rig& operator=(serial_rig const&) = delete;

  // Sets the port's record "ss-port-config-S<i>" (before the passes).
  void set_function(int port, int function);
  // The configuration passes, then start.
  void start(zlb::tcpip::address const& loopback = zlb::tcpip::address());
  void advance(std::chrono::milliseconds d) { stepper->advance(d); }
  void run_for(std::chrono::milliseconds total, std::chrono::milliseconds each) { stepper->run_for(total, each); }
  std::string status_entry(int port);
  // Handlers of the test's own, kept until the controller has gone.
  template <class T, class... A>
  T& make(A&&... args) {
    auto p = std::make_shared<T>(std::forward<A>(args)...);
    kept.push_back(p);
    return *p;
  }

  zt::platform::testing::temp_root root;
  manual_clock clock;
  bool manual;
  std::unique_ptr<zlb::configs::agent> store;
  std::vector<std::unique_ptr<pty_device>> devices;
  std::vector<std::unique_ptr<mock_serial_handler>> serial;
  std::vector<std::unique_ptr<mock_network_handler>> network;
  std::vector<std::shared_ptr<void>> kept;
  std::unique_ptr<controller> c;
  std::unique_ptr<loop_stepper> stepper;
};

}  // namespace zlb::serial::testing
